/*
 * Applies the downloader's shared redirect limit to a libcurl handle and, only for URLs that start
 * with HTTPS, narrows the schemes a redirect may reach to HTTPS.
 */
#include "download/transfer_policy.h"

namespace download {
namespace {

bool StartsWithHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

CURLcode ApplyRedirectPolicy(CURL* curl, std::string_view url) {
  CURLcode code = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (!StartsWithHttps(url)) return code;
  CURLcode protocols = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  return code != CURLE_OK ? code : protocols;
}

}  // namespace download
