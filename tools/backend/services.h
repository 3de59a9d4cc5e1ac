#pragma once

// The JSON services: request checks and answers built from the scenario. Free of any HTTP
// library so that the rules read on their own.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "content.h"

namespace backend {

// Base URLs substituted for "{https}" and "{http}" in answers.
struct BaseUrls {
  std::string https;
  std::string http;
};

struct ServiceAnswer {
  int status = 200;
  std::string body;
  std::string error;       // why the request was refused (journaled), empty when accepted
  nlohmann::json request;  // the parsed request body (journaled), null when not JSON
};

// Deepest nesting of arrays and objects accepted in a JSON body, as on the IPC channels: deeper
// texts are refused before a tree is built, so that no recursion over it can run out of stack.
inline constexpr int kMaxJsonNesting = 128;

// Parses a JSON body. Malformed text, or text nested deeper than kMaxJsonNesting, gives a
// discarded value; *too_deep (when given) tells the second case apart.
nlohmann::json ParseRequestJson(const std::string& text, bool* too_deep = nullptr);

// Names of the JSON services by path; empty for other paths.
std::string ServiceForPath(const std::string& path);

// Checks a request to one of catalog, policy, app_detail, feedback_group and builds the answer.
// `headers` has lower-case names.
ServiceAnswer AnswerJsonService(const std::string& service,
                                const std::map<std::string, std::string>& headers,
                                const std::string& body, const nlohmann::json& scenario,
                                ContentDir* content, const BaseUrls& bases);

// The answer to an accepted diagnosis upload.
std::string UploadAnswer();

// Replaces "{https}" and "{http}" in every string inside `value`.
nlohmann::json Substitute(const nlohmann::json& value, const BaseUrls& bases);

// A refusal body: {"code":status,"msg":reason}.
std::string ErrorBody(int status, const std::string& reason);

}  // namespace backend
