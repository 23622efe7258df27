/* Watches the tool's window from another process, as the system does when
 * it decides whether a window hangs: every 100 ms a message is sent with a
 * one-second time-out, and the status line's text is read.
 *
 *   window_probe SECONDS [FINAL]
 *
 * Waits up to 60 s for the window, then watches it until it is gone,
 * SECONDS have passed or the status line begins with the text FINAL, and
 * prints one "name value" line per figure:
 *   found 1|0          the window appeared
 *   probes N           messages sent
 *   unanswered N       messages not answered within the time-out
 *   slowest_ms N       the longest wait for an answer
 *   changes N          times the status line's text changed
 *   longest_still_ms N the longest time the text stood still between changes
 *   gone 1|0           the window went away while watched
 *   final 1|0          the status line showed FINAL
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define STATUS_ID 100

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 30.0;
  wchar_t final_text[256] = L"";
  if (argc > 2) MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, final_text, 256);
  int final_seen = 0;
  HWND window = NULL;
  ULONGLONG give_up = GetTickCount64() + 60000;
  while (window == NULL && GetTickCount64() < give_up) {
    window = FindWindowW(L"qdLuLirForm1", NULL);
    if (window != NULL && !IsWindowVisible(window)) window = NULL;
    if (window == NULL) Sleep(50);
  }
  printf("found %d\n", window != NULL);
  if (window == NULL) return 1;

  HWND status = GetDlgItem(window, STATUS_ID);
  wchar_t last[512] = L"";
  int probes = 0, unanswered = 0, changes = 0, gone = 0;
  ULONGLONG slowest = 0, longest_still = 0, last_change = 0;
  ULONGLONG end = GetTickCount64() + (ULONGLONG)(seconds * 1000.0);
  while (GetTickCount64() < end) {
    if (!IsWindow(window)) {
      gone = 1;
      break;
    }
    DWORD_PTR result = 0;
    ULONGLONG sent = GetTickCount64();
    ++probes;
    if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result)) {
      if (!IsWindow(window)) {
        gone = 1;
        break;
      }
      ++unanswered;
    }
    ULONGLONG waited = GetTickCount64() - sent;
    if (waited > slowest) slowest = waited;

    wchar_t text[512] = L"";
    if (SendMessageTimeoutW(status, WM_GETTEXT, 512, (LPARAM)text, SMTO_ABORTIFHUNG, 1000,
                            &result) &&
        wcscmp(text, last) != 0) {
      ULONGLONG now = GetTickCount64();
      if (last_change != 0 && now - last_change > longest_still) longest_still = now - last_change;
      last_change = now;
      wcscpy(last, text);
      ++changes;
      if (final_text[0] != L'\0' && wcsncmp(text, final_text, wcslen(final_text)) == 0) {
        final_seen = 1;
        break;
      }
    }
    Sleep(100);
  }
  printf("probes %d\nunanswered %d\nslowest_ms %llu\nchanges %d\nlongest_still_ms %llu\ngone %d\n"
         "final %d\n",
         probes, unanswered, slowest, changes, longest_still, gone, final_seen);
  return 0;
}
