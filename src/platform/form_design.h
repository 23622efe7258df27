// Form1 as it was designed: client size, colours, and each control's place,
// font and design-time text. Every toolkit builds the window from this, and
// the test fake starts from the same texts. Pixels at 96 dots per inch.
#pragma once

#include <cstdint>

#include "platform/toolkit.h"

namespace qd {

struct DesignColour {
  uint8_t red, green, blue;
};

struct ControlDesign {
  Control control;
  const char* text;  // design-time text
  int left, top, width, height;
  // Font size in hundredths of a point, Arial; 0 for the system's dialog
  // font (8.25 pt), which the button uses.
  int font_points_x100;
};

inline constexpr int kFormClientWidth = 449;
inline constexpr int kFormClientHeight = 296;
inline constexpr DesignColour kFormBackground{64, 64, 64};
inline constexpr DesignColour kFormLabelText{224, 224, 224};
inline constexpr int kDialogFontPointsX100 = 825;

// In creation order, which is the tab order: the button is the only stop.
inline constexpr ControlDesign kFormControls[] = {
    {Control::kLStato, "Verifica aggiornamenti in corso...", 68, 112, 369, 93, 1575},
    {Control::kCEci, "Uscita", 320, 252, 109, 29, 0},
    {Control::kLabel2, "VuvIdedi", 20, 4, 189, 41, 2775},
    {Control::kLabel3, "Live Update", 20, 48, 121, 29, 1575},
};

// The progress bar, ours: a thin strip along the bottom edge, below every
// control, shown only while the package is downloaded and unpacked.
inline constexpr int kProgressLeft = 4;
inline constexpr int kProgressTop = 289;
inline constexpr int kProgressWidth = 441;
inline constexpr int kProgressHeight = 4;
inline constexpr DesignColour kProgressTrack{96, 96, 96};
inline constexpr DesignColour kProgressFill{224, 224, 224};

inline constexpr const ControlDesign& DesignOf(Control control) {
  for (const ControlDesign& design : kFormControls)
    if (design.control == control) return design;
  return kFormControls[0];
}

}  // namespace qd
