#pragma once

// An app's display data from the back-end, looked up by Android package name.

#include <optional>
#include <string>

namespace net {

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  std::optional<std::string> developer;  // only when the back-end sends it
  bool found = false;                    // obtained now or earlier in this process
};

// Asks "/pc_qrv_client/pcqrv_get_app_detail" on the back-end's access host with the package name
// and the machine description. A found record is kept for the process and answered again without
// a request; a miss is not kept, so the next call asks again. Never throws; every failure gives
// found = false and empty fields. Any thread may call it (the kept records are under a lock; the
// request itself runs unlocked).
AppDetail GetAppDetail(const std::string& pkg_name);

}  // namespace net
