/*
 * Builds the parameter maps of the installer window's analytics events and sends them through
 * report::ReportEvent. Every event starts from CardParams, which stamps the page, card and element
 * over the caller's extras, and ends with AddCommon, which adds the shared UI parameters taken
 * from GlobalConfig. Each group function reports a fixed set of controls for one card with the
 * same shown flag, so showing and hiding a card produce matching dt_imp and dt_imp_end events.
 */
#include "wrapper/ui_report.h"

#include "common/global_config.h"
#include "common/product_paths.h"
#include "report/reporting.h"

namespace ui_report {

namespace {

Params CardParams(const std::string& card, const std::string& element, const Params& extra) {
  // The extras are copied first so the three identifying keys below win over any extra of the same
  // name.
  Params params = extra;
  params["page_id"] = "popup_install";
  params["card_id"] = card;
  params["element_id"] = element;
  return params;
}

void AddCommon(Params* params) {
  // Common parameters are written last and overwrite any key of the same name already in the map.
  for (auto& [key, value] : report::CommonUiParams(GlobalConfig::Instance())) {
    (*params)[key] = std::move(value);
  }
}

std::string DurationMs() {
  // Integer division truncates, so an install_duration below 10000 reports "0".
  return std::to_string(GlobalConfig::Instance().install_duration.load() / 10000);
}

}  // namespace

const char* Setup(bool on) { return on ? "enable" : "disable"; }

Params ImpressionParams(const std::string& card, const std::string& element, const Params& extra) {
  Params params = CardParams(card, element, extra);
  // The duration goes only on the complete card, and only while the product is not recorded as
  // installed.
  if (card == kCompleteCard && !ProductPaths::Instance().IsProductInstalled()) {
    params["duration_time"] = DurationMs();
  }
  AddCommon(&params);
  return params;
}

Params ClickParams(const std::string& card, const std::string& element, const Params& extra) {
  Params params = CardParams(card, element, extra);
  AddCommon(&params);
  return params;
}

void ReportImpression(bool shown, const std::string& card, const std::string& element,
                      const Params& extra) {
  report::ReportEvent(shown ? "dt_imp" : "dt_imp_end", ImpressionParams(card, element, extra));
}

void ReportClick(const std::string& card, const std::string& element, const Params& extra) {
  report::ReportEvent("dt_clck", ClickParams(card, element, extra));
}

void StartCardImpressions(bool shown) {
  const GlobalConfig& config = GlobalConfig::Instance();
  ReportImpression(shown, kStartCard, "install_btn");
  // The authorize option reports whether the agreement is currently accepted.
  ReportImpression(shown, kStartCard, "authorize_option",
                   {{"setup", Setup(config.agreement_accepted)}});
  ReportImpression(shown, kStartCard, "terms_label");
  ReportImpression(shown, kStartCard, "expand_btn");
}

void CustomCardImpressions(bool shown) {
  const GlobalConfig& config = GlobalConfig::Instance();
  // Any nonzero configuration value reports as "enable".
  ReportImpression(shown, kCustomCard, "start_menu_option",
                   {{"setup", Setup(config.create_start_menu_link != 0)}});
  ReportImpression(shown, kCustomCard, "desktop_link_option",
                   {{"setup", Setup(config.create_desktop_link != 0)}});
  ReportImpression(shown, kCustomCard, "auto_start_option",
                   {{"setup", Setup(config.auto_start_market != 0)}});
}

void TitleButtonImpressions(bool shown, bool legacy, const std::string& card) {
  // The close and minimize buttons share one extras map carrying the legacy flag as "1" or "0".
  Params extra{{"legacy", legacy ? "1" : "0"}};
  ReportImpression(shown, card, "close_btn", extra);
  ReportImpression(shown, card, "mini_btn", extra);
}

void InstallingCardImpressions(bool shown) {
  // The installing card always reports its title buttons as not legacy.
  TitleButtonImpressions(shown, false, kInstallingCard);
}

void CompleteCardImpressions(bool shown, bool legacy) {
  TitleButtonImpressions(shown, legacy, kCompleteCard);
  ReportImpression(shown, kCompleteCard, "complete_btn", {{"legacy", legacy ? "1" : "0"}});
}

void QuitCardImpressions(bool shown, const std::string& source_card) {
  // Each of the three quit-card controls carries the card the quit dialog came from and the
  // current result code.
  Params extra{{"source_card_id", source_card},
               {"error_code", std::to_string(GlobalConfig::Instance().result_code.load())}};
  ReportImpression(shown, kQuitCard, "close_btn", extra);
  ReportImpression(shown, kQuitCard, "confirm_btn", extra);
  ReportImpression(shown, kQuitCard, "cancel_btn", extra);
}

}  // namespace ui_report
