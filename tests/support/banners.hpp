/*
 * Builds each expected line with one function and then joins the lines into the groups the tests
 * compare against. The single banners come first, the sums after them, because these are inline
 * constants initialised in the order they appear; a sum moved above its parts would read strings
 * not yet constructed.
 */
#pragma once
// The banner lines a run prints, rebuilt from colour and text, so that the
// program's literal bytes are checked against an independent form.

#include <string>
#include <string_view>

namespace brindlot::testing {

// The colour is the last digit of an ANSI foreground code, so '5' gives ESC [35m. Bold and inverse
// follow, and 39, 22 and 27 undo the three. Opening banners end in an extra empty line.
inline std::string banner(char colour, std::string_view text, bool start = false) {
  return std::string("\x1b[3") + colour + "m\x1b[1m\x1b[7m" + std::string(text) +
         "\x1b[39m\x1b[22m\x1b[27m" + (start ? "\n\n" : "\n");
}

inline const std::string start_banners =
    banner('7', "brindlot : zorvin edition", true) +
    banner('7', "This tool will locate any package managers on your system and run the update "
                "tool appropriate to it.", true) +
    banner('7', "Looking for native package managers.", true);

inline const std::string apt_banner = banner('5', "Checking for apt");
inline const std::string dnf_banner = banner('4', "hecking for dnf");
inline const std::string pacman_banner = banner('6', "Checking for pacman");
inline const std::string urpmi_banner = banner('7', "Checking for urpmi");
inline const std::string zypper_banner = banner('2', "Checking for zypper");
inline const std::string containers_banner = banner('7', "Checking application containers");
inline const std::string user_flatpak_banner = banner('4', "Checking for user flatpak installs");
inline const std::string system_flatpak_banner = banner('4', "Checking for system flatpak installs");
inline const std::string user_snap_banner = banner('5', "Checking for user snap installation");
inline const std::string system_snap_banner = banner('5', "Checking for system snap installation");
inline const std::string pip_review_banner =
    banner('1', "Updating Python user installation via pip-review");

// Follows the order in which the run checks the managers, which tests rely on when they expect
// output to stop partway.
inline const std::string native_banners =
    apt_banner + dnf_banner + pacman_banner + urpmi_banner + zypper_banner;
inline const std::string container_banners = containers_banner + user_flatpak_banner +
                                             system_flatpak_banner + user_snap_banner +
                                             system_snap_banner + pip_review_banner;

// Everything a run that finds nothing prints.
inline const std::string nothing_found_output = start_banners + native_banners + container_banners;

} // namespace brindlot::testing
