#include "update/installation_plan.h"

#include "platform/files.h"
#include "platform/text.h"
#include "update/package.h"

namespace qd {

std::vector<FileCopy> InstallationPlan::AllCopies() const {
  std::vector<FileCopy> copies = executables;
  copies.insert(copies.end(), data_files.begin(), data_files.end());
  return copies;
}

std::vector<std::string> InstallationFolders(const Installations& found) {
  std::vector<std::string> folders;
  for (const std::string& entry : found.CartelleProg)
    if (!IsBlank(entry)) folders.push_back(WithBackslash(entry));
  return folders;
}

InstallationPlan MakeInstallationPlan(const std::vector<PackageFile>& files,
                                      const std::string& source,
                                      const std::vector<std::string>& folders,
                                      const std::string& path_db) {
  InstallationPlan plan;
  plan.files = files;
  plan.source = source;
  plan.folders = folders;
  plan.data_folder = WithBackslash(path_db);
  auto file_named = [&files](const char* name) -> const PackageFile* {
    for (const PackageFile& file : files)
      if (EqualsIgnoreCase(file.name, name)) return &file;
    return nullptr;
  };
  for (const std::string& folder : folders) {
    for (const PackageExecutable& executable : kPackageExecutables) {
      const PackageFile* file = file_named(executable.name);
      if (!file) continue;
      const std::string from = JoinPath(source, executable.name);
      const std::string to = folder + executable.installed_as;
      plan.executables.push_back({from, to, "Copia: " + from + executable.separator + to, *file});
    }
  }
  for (const PackageFile& file : files)
    if (IsDataFile(file.name))
      // One separator, also when PATHDB ends in one.
      plan.data_files.push_back({JoinPath(source, file.name), plan.data_folder + file.name, "", file});
  return plan;
}

}  // namespace qd
