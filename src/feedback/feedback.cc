/*
 * Implements the feedback actions. FetchZXGroupCfg posts a JSON query to the back-end and reads
 * the group number and join link out of a JSON string nested in the answer, keeping
 * DefaultFeedbackGroup's environment or build values wherever the answer falls short. OpenFeedback
 * opens a checked link and then, in order, names, collects and uploads a diagnosis package and
 * hands its remote path, channel and DiagnosisTag to the host's clipboard.
 */
#include "feedback/feedback.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "feedback/diagnosis.h"
#include "net/api_host.h"
#include "net/http_request.h"
#include "net/url.h"
#include "platform/current_machine.h"
#include "sys/utils.h"

namespace {

constexpr uint32_t kErrorClipboardNotOpen = 1418;

std::string Setting(std::string_view variable, std::string_view fallback) {
  std::optional<std::string> value = platform::Current().EnvironmentVariable(variable);
  // An empty variable counts as unset, so PELORIN_FEEDBACK_LINK set to "" still yields the build's
  // default link.
  return value && !value->empty() ? *value : std::string(fallback);
}

std::string FeedbackBody() {
  using nlohmann::json;
  const std::string code = std::to_string(GlobalConfig::Instance().result_code.load());
  json body = {{"condition",
                {{"bid", "qrvpcclient"},
                 {"listS",
                  {{"scene", {{"repStr", json::array({"installer"})}}},
                   {"error_code", {{"repStr", json::array({code})}}}}}}},
               {"reqHead", {{"cmd", "RecallBbsFeedbackCfg"}, {"requestId", utils::NewGuidText()}}}};
  return body.dump();
}

}  // namespace

void ShellFeedbackHost::OpenUrl(const std::string& url) { utils::ShellOpen(url, "", false, ""); }

void ShellFeedbackHost::SetClipboardText(const std::string& text) {
  // Throws whatever `text` is; OpenFeedback catches it only after the upload, so a process without
  // windows still sends its package.
  throw utils::ClipboardException("OpenClipboard fail", kErrorClipboardNotOpen);
}

FeedbackGroup DefaultFeedbackGroup() {
  return {Setting("PELORIN_FEEDBACK_GROUP", PELORIN_DEFAULT_FEEDBACK_GROUP),
          Setting("PELORIN_FEEDBACK_LINK", PELORIN_DEFAULT_FEEDBACK_LINK)};
}

FeedbackGroup FetchZXGroupCfg() {
  // Starting from the defaults lets every early return below hand back a usable group.
  FeedbackGroup group = DefaultFeedbackGroup();
  const std::string body = FeedbackBody();
  const std::string url =
      net::ApiUrl("/pcqrvopen/pcqrv_recall", ProductPaths::Instance().IsApiDebugMode());
  const net::HttpResult result = net::HttpPost(
      url, body,
      {"Content-Type: application/json", fmt::format("Content-Length: {}", body.size()),
       "Ruz-Access-Businessid: qrvpcclient"});
  // A transport error or any status of 400 and above keeps the defaults; a 3xx reply with a body
  // still goes on to parsing.
  if (result.http_code > 399 || result.error_code != 0) {
    LOG("curl request fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
    return group;
  }
  if (result.body.empty()) return group;

  nlohmann::json entry;
  try {
    const nlohmann::json answer = nlohmann::json::parse(result.body);
    // The record is a JSON array serialised as a string inside the first item of the first queue
    // entry, so it is parsed twice; a missing member or a wrong type lands in the catch.
    const std::string content =
        answer.at("queue").at(0).at("items").at(0).at("fieldS").at("content").get<std::string>();
    entry = nlohmann::json::parse(content).at(0);
  } catch (const nlohmann::json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return group;
  }
  // Each member is taken as it comes: a number without its link keeps the default link.
  try {
    // zx_number must be a JSON integer; when it is absent neither member changes, while
    // {"zx_number": 123} alone gives "123" with the default link.
    group.number = std::to_string(entry.at("zx_number").get<int64_t>());
    group.join_link = entry.at("zx_group_link").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    LOG("json parse fail, message: {}", e.what());
  }
  return group;
}

std::string DiagnosisTag() {
  const GlobalConfig& config = GlobalConfig::Instance();
  return fmt::format("state-{}-code-{}-d0-{}-d1-{}-d2-{}-d3-{}", config.ui_state.load(),
                     config.result_code.load(), config.detail_code_0.load(),
                     config.detail_code_1.load(), config.detail_code_2.load(),
                     config.detail_code_3.load());
}

std::string FeedbackClipboardText(const std::string& remote_path) {
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                     ProductPaths::Instance().ChannelId(), DiagnosisTag());
}

void OpenFeedback(FeedbackHost& host, const std::string& join_link, bool collect) {
  if (net::CrackUrl(join_link)) {
    host.OpenUrl(join_link);
  } else {
    LOG("feedback link is not an http or https URL, not opened: {}", join_link.substr(0, 200));
  }
  if (!collect) return;

  // One stamp names both the local archive and the remote path; the archive must exist before
  // UploadDiagnosis, which deletes it.
  const DiagnosisNames names = MakeDiagnosisNames(DiagnosisStamp());
  CollectDiagnosis(names.archive_path);
  UploadDiagnosis(names.remote_path, names.archive_path);
  try {
    // Filled after the upload returns, whether or not it succeeded.
    host.SetClipboardText(FeedbackClipboardText(names.remote_path));
  } catch (const utils::ClipboardException&) {
    // The package is uploaded; without the clipboard the user only misses the paste.
  }
}
