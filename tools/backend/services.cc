/*
 * Checks the JSON service requests and builds their answers from the scenario. AnswerJsonService
 * parses the body with a nesting limit, checks the business-id header, then checks the members
 * each service requires. The first failure gets a 400 with a JSON error body. Otherwise it builds
 * the service's answer from the scenario and the content directory, then replaces the {https} and
 * {http} placeholders in every string. ServiceForPath maps request paths to these service names.
 */
#include "services.h"

#include <utility>

namespace backend {
namespace {

using nlohmann::json;

enum class Type { kInt, kUnsigned, kText, kObject };

// is_number_integer is true for both signed and unsigned values, so kInt accepts either. kUnsigned
// accepts only numbers parsed as unsigned: a negative number fails it, and a non-negative integer
// passes both types.
bool HasType(const json& v, Type type) {
  switch (type) {
    case Type::kInt:
      return v.is_number_integer();
    case Type::kUnsigned:
      return v.is_number_unsigned();
    case Type::kText:
      return v.is_string();
    case Type::kObject:
      return v.is_object();
  }
  return false;
}

// Names the first missing or mistyped member, prefixed with `where`.
bool Require(const json& object, const std::vector<std::pair<const char*, Type>>& members,
             const std::string& where, std::string* error) {
  // Members are checked in list order and only the first problem is reported, so a body missing
  // both guid and scene names only guid. Members not listed are never looked at.
  for (const auto& [name, type] : members) {
    if (!object.contains(name)) {
      *error = "missing member " + where + name;
      return false;
    }
    if (!HasType(object[name], type)) {
      *error = "mistyped member " + where + name;
      return false;
    }
  }
  return true;
}

// Every member of the machine description, sent by the catalog, policy and app-detail requests.
const std::vector<std::pair<const char*, Type>> kEnvInfo = {
    {"client_type", Type::kInt},
    {"oem_type", Type::kInt},
    {"cpu_core_number", Type::kInt},
    {"physical_memory", Type::kInt},
    {"is_auto_pre_download", Type::kInt},
    {"is_open_market", Type::kInt},
    {"vt_state", Type::kInt},
    {"hyperv_state", Type::kInt},
    {"pbox_version", Type::kText},
    {"pelorin_version", Type::kText},
    {"architecture", Type::kText},
    {"cpu_vendor", Type::kText},
    {"cpu_model", Type::kText},
    {"graphics_model", Type::kText},
    {"graphics_vendor", Type::kText},
    {"guid", Type::kText},
    {"image_version", Type::kText},
    {"locale", Type::kText},
    {"login_openid", Type::kText},
    {"login_type", Type::kText},
    {"main_version", Type::kText},
    {"media_channel", Type::kText},
    {"tovik", Type::kText},
    {"region", Type::kText},
    {"system_version", Type::kText},
    {"max_disk_size", Type::kUnsigned},
};

bool CheckEnvInfo(const json& request, std::string* error) {
  // Short-circuit evaluation keeps the second Require from indexing an env_info that is missing or
  // not an object. Its errors read like "missing member env_info.guid".
  return Require(request, {{"env_info", Type::kObject}}, "", error) &&
         Require(request["env_info"], kEnvInfo, "env_info.", error);
}

// Needs groups of 8-4-4-4-12 characters, with dashes at offsets 8, 13, 18 and 23 and only digits
// or upper-case A–F elsewhere. Lower-case hexadecimal fails.
bool IsUpperGuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool IsOneText(const json& v) { return v.is_array() && v.size() == 1 && v[0].is_string(); }

bool CheckFeedback(const json& r, std::string* error) {
  if (!Require(r, {{"condition", Type::kObject}, {"reqHead", Type::kObject}}, "", error))
    return false;
  const json& c = r["condition"];
  const json& head = r["reqHead"];
  // value() with a null default makes a missing or non-text bid compare unequal instead of
  // throwing; c is known to be an object here.
  if (c.value("bid", json()) != "qrvpcclient") {
    *error = "condition.bid is not \"qrvpcclient\"";
  } else if (!c.contains("listS") || !c["listS"].is_object()) {
    *error = "missing member condition.listS";
  } else if (!c["listS"].contains("scene") || !c["listS"]["scene"].is_object() ||
             !IsOneText(c["listS"]["scene"].value("repStr", json()))) {
    *error = "condition.listS.scene.repStr is not an array of one text";
  } else if (!c["listS"].contains("error_code") || !c["listS"]["error_code"].is_object() ||
             !IsOneText(c["listS"]["error_code"].value("repStr", json()))) {
    *error = "condition.listS.error_code.repStr is not an array of one text";
  } else if (head.value("cmd", json()) != "RecallBbsFeedbackCfg") {
    *error = "reqHead.cmd is not \"RecallBbsFeedbackCfg\"";
  } else if (!head.contains("requestId") || !head["requestId"].is_string() ||
             !IsUpperGuid(head["requestId"].get<std::string>())) {
    *error = "reqHead.requestId is not an upper-case GUID";
  } else {
    return true;
  }
  return false;
}

json CatalogAnswer(const json& scenario, ContentDir* content) {
  json catalog = scenario.value("catalog", json::object());
  json data = json::object();
  data["version"] = catalog.value("version", "1.0.0.0");
  if (catalog.contains("exp_id")) data["exp_id"] = catalog["exp_id"];
  json components = json::array();
  // Each component is taken by value, so filling in size, md5 and url never changes the scenario.
  // Entries that are not objects, or that lack a text "file", pass through unchanged.
  for (json c : catalog.value("components", json::array())) {
    if (c.is_object() && c.contains("file") && c["file"].is_string()) {
      const std::string file = c["file"].get<std::string>();
      ContentFile found;
      // size and md5 are filled in only for a file the content directory finds. url is added
      // either way, and any member the scenario gives is kept.
      if (content->Find(file, &found) == Lookup::kFound) {
        if (!c.contains("size")) c["size"] = found.size;
        if (!c.contains("md5")) c["md5"] = content->Md5(found);
      }
      if (!c.contains("url")) c["url"] = "{https}/files/" + file;
      // "file" only tells this function what to look up, so it is removed from the answer.
      c.erase("file");
    }
    components.push_back(std::move(c));
  }
  data["components"] = std::move(components);
  // Any non-zero code turns msg into "FAIL"; the catalog scenario cannot set its own msg.
  const int code = catalog.value("code", 0);
  return json{{"code", code}, {"msg", code == 0 ? "SUCCESS" : "FAIL"}, {"data", std::move(data)}};
}

json PolicyAnswer(const json& scenario) {
  json policy = scenario.value("policy", json::object());
  json data = {{"need_update", 0}, {"policy_id", 0}, {"supply_id", 0}, {"download_url", ""}};
  // Scenario members override the four defaults and may add new ones; only msg is moved up to the
  // top level.
  for (const auto& [k, v] : policy.items()) {
    if (k != "msg") data[k] = v;
  }
  return json{{"code", 0}, {"msg", policy.value("msg", "SUCCESS")}, {"data", std::move(data)}};
}

json AppDetailAnswer(const json& scenario, const std::string& package) {
  json apps = json::object();
  json known = scenario.value("apps", json::object());
  // Only the asked package is copied, so an unknown package yields an empty apps object.
  if (known.contains(package)) apps[package] = known[package];
  return json{{"code", 0}, {"msg", "SUCCESS"}, {"data", {{"apps", std::move(apps)}}}};
}

json FeedbackAnswer(const json& scenario) {
  json group = scenario.value("feedback_group", json::object());
  if (!group.contains("zx_number")) group["zx_number"] = 100000001;
  if (!group.contains("zx_group_link")) group["zx_group_link"] = "{https}/group/100000001";
  // The group travels as JSON text inside the JSON answer.
  json inner = json::array({group});
  // For the defaults, content becomes the text
  // [{"zx_group_link":"{https}/group/100000001","zx_number":100000001}]. Substitute still replaces
  // {https} inside it later because it is a string.
  return json{
      {"code", 0},
      {"queue",
       json::array({{{"items", json::array({{{"fieldS", {{"content", inner.dump()}}}}})}}})}};
}

void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again.
  for (size_t pos = s->find(from); pos != std::string::npos; pos = s->find(from, pos + to.size()))
    s->replace(pos, from.size(), to);
}

}  // namespace

std::string ServiceForPath(const std::string& path) {
  static const std::map<std::string, std::string> kPaths = {
      {"/v3/pcqrv_client_update", "catalog"},
      {"/pc_qrv/pcqrv_get_downloader_policy", "policy"},
      {"/pc_qrv_client/pcqrv_get_app_detail", "app_detail"},
      {"/upload/callback_log", "diagnosis_upload"},
      {"/pcqrvopen/pcqrv_recall", "feedback_group"},
  };
  auto it = kPaths.find(path);
  // Only an exact match counts; a trailing slash or a different letter case gives the empty name.
  return it == kPaths.end() ? std::string() : it->second;
}

std::string ErrorBody(int status, const std::string& reason) {
  // The replace handler stops a reason that quotes an invalid UTF-8 header value from throwing.
  return json{{"code", status}, {"msg", reason}}.dump(-1, ' ', false,
                                                     json::error_handler_t::replace);
}

std::string UploadAnswer() { return json{{"code", 0}, {"msg", "SUCCESS"}}.dump(); }

// Recurses through arrays and objects, changing only values; object keys keep their placeholders.
// Numbers, booleans and null are returned as they are.
json Substitute(const json& value, const BaseUrls& bases) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    ReplaceAll(&s, "{https}", bases.https);
    ReplaceAll(&s, "{http}", bases.http);
    return s;
  }
  if (value.is_structured()) {
    json out = value;
    for (auto& item : out) item = Substitute(item, bases);
    return out;
  }
  return value;
}

// Parsing never throws. Malformed text and text nested too deeply both come back as a discarded
// value, and *too_deep tells the two apart.
json ParseRequestJson(const std::string& text, bool* too_deep) {
  bool deep = false;
  // The callback sees each container as it opens, with the number of containers around it; a
  // refused one is skipped without building anything below it.
  json::parser_callback_t check = [&deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonNesting) {
      deep = true;
    }
    // Once deep is set, every later element is refused as well, so the rest of the document is
    // dropped.
    return !deep;
  };
  json parsed = json::parse(text, check, false);
  if (too_deep != nullptr) *too_deep = deep;
  return deep ? json(json::value_t::discarded) : parsed;
}

ServiceAnswer AnswerJsonService(const std::string& service,
                                const std::map<std::string, std::string>& headers,
                                const std::string& body, const json& scenario, ContentDir* content,
                                const BaseUrls& bases) {
  ServiceAnswer answer;
  answer.request = ParseRequestJson(body);
  // A body that does not parse becomes null. It then fails the object check below, but only after
  // the header checks, so a wrong header is reported first.
  if (answer.request.is_discarded()) answer.request = nullptr;
  auto refuse = [&](std::string reason) {
    answer.status = 400;
    answer.error = std::move(reason);
    answer.body = ErrorBody(400, answer.error);
    return answer;
  };

  // Only feedback_group expects qrvpcclient; every other name, including an unknown service, is
  // checked against pc_qrv before it is refused.
  const std::string business = service == "feedback_group" ? "qrvpcclient" : "pc_qrv";
  // The map is searched with a lower-case name, so the caller has to pass header names already
  // lower-cased.
  auto it = headers.find("ruz-access-businessid");
  if (it == headers.end()) return refuse("missing header Ruz-Access-Businessid");
  if (it->second != business)
    return refuse("header Ruz-Access-Businessid is \"" + it->second + "\", not \"" + business +
                  "\"");
  if (!answer.request.is_object()) return refuse("the body is not a JSON object");

  const json& r = answer.request;
  std::string error;
  json out;
  if (service == "catalog") {
    if (!Require(r,
                 {{"guid", Type::kText},
                  {"scene", Type::kInt},
                  {"supply_channel", Type::kUnsigned},
                  {"oem_type", Type::kInt}},
                 "", &error) ||
        !CheckEnvInfo(r, &error))
      return refuse(error);
    out = CatalogAnswer(scenario, content);
  } else if (service == "policy") {
    if (!CheckEnvInfo(r, &error) ||
        !Require(r, {{"report_data", Type::kText}, {"version", Type::kText}}, "", &error))
      return refuse(error);
    out = PolicyAnswer(scenario);
  } else if (service == "app_detail") {
    if (!Require(r, {{"pkg_name", Type::kText}}, "", &error) || !CheckEnvInfo(r, &error))
      return refuse(error);
    out = AppDetailAnswer(scenario, r["pkg_name"].get<std::string>());
  } else if (service == "feedback_group") {
    if (!CheckFeedback(r, &error)) return refuse(error);
    out = FeedbackAnswer(scenario);
  } else {
    return refuse("unknown service");
  }
  // Placeholders are replaced in the finished answer, so defaults such as the feedback group link
  // are covered as well as scenario text.
  answer.body = Substitute(out, bases).dump();
  return answer;
}

}  // namespace backend
