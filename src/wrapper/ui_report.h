#pragma once

// The analytics events of the installer window: what the user sees ("dt_imp", "dt_imp_end") and
// does ("dt_clck"), by card and control, each with the common UI parameters. Every call builds
// its parameters and hands them to ReportEvent, which never blocks; any thread.

#include <map>
#include <string>

namespace ui_report {

using Params = std::map<std::string, std::string>;

inline constexpr char kStartCard[] = "install_start_card";
inline constexpr char kCustomCard[] = "custom_install_card";
inline constexpr char kInstallingCard[] = "installing_card";
inline constexpr char kCompleteCard[] = "install_complete_card";
inline constexpr char kQuitCard[] = "quit_install_card";

// The parameters of one impression or click, common UI parameters included (for tests).
Params ImpressionParams(const std::string& card, const std::string& element, const Params& extra);
Params ClickParams(const std::string& card, const std::string& element, const Params& extra);

// "dt_imp" when `shown`, else "dt_imp_end".
void ReportImpression(bool shown, const std::string& card, const std::string& element,
                      const Params& extra = {});
void ReportClick(const std::string& card, const std::string& element, const Params& extra = {});

// The impression groups.
void StartCardImpressions(bool shown);
void CustomCardImpressions(bool shown);
void TitleButtonImpressions(bool shown, bool legacy, const std::string& card);
void InstallingCardImpressions(bool shown);
void CompleteCardImpressions(bool shown, bool legacy);
void QuitCardImpressions(bool shown, const std::string& source_card);

// "enable" / "disable".
const char* Setup(bool on);

}  // namespace ui_report
