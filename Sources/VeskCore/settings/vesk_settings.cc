/*
 * Answers the questions about settings that need more than one field: which presets are enabled,
 * which theme name belongs to a slot, and how large fonts are after zooming. The stored font sizes
 * and zoom level are never changed here.
 */
#include "VeskCore/settings/vesk_settings.h"

#include <algorithm>

namespace vesk {

namespace {

// The clamp acts on the sum, so 13 with 16 steps gives 29, while 70 with 16 gives 72.
double zoomed(double size, std::int64_t steps) {
  return std::clamp(size + static_cast<double>(steps), 6.0, 72.0);
}

}  // namespace

std::vector<TerminalPreset> VeskSettings::activePresets() const {
  std::vector<TerminalPreset> active;
  std::copy_if(terminalPresets.begin(), terminalPresets.end(), std::back_inserter(active),
               [](const TerminalPreset& preset) { return preset.isEnabled; });
  return active;
}

std::string VeskSettings::themeName(ThemeSlot slot) const {
  switch (slot.value) {
    case ThemeSlot::dark: return darkTheme;
    case ThemeSlot::light: return lightTheme;
    case ThemeSlot::highContrastDark: return highContrastDarkTheme;
    case ThemeSlot::highContrastLight: return highContrastLightTheme;
  }
  return darkTheme;
}

// Must pair slots with the same fields as themeName(), or a name set for one slot would be read
// back from another.
void VeskSettings::setThemeName(std::string name, ThemeSlot slot) {
  switch (slot.value) {
    case ThemeSlot::dark: darkTheme = std::move(name); break;
    case ThemeSlot::light: lightTheme = std::move(name); break;
    case ThemeSlot::highContrastDark: highContrastDarkTheme = std::move(name); break;
    case ThemeSlot::highContrastLight: highContrastLightTheme = std::move(name); break;
  }
}

double VeskSettings::terminalFontSizeZoomed() const { return zoomed(terminalFontSize, zoomLevel); }

double VeskSettings::codeFontSizeZoomed() const { return zoomed(codeFontSize, zoomLevel); }

}  // namespace vesk
