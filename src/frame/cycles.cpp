// Start-up and role cycles: being built; only the settings and logs are wired so far.
#include "frame/cycles.h"

#include "frame/log.h"
#include "frame/settings.h"
#include "stations/lists.h"

namespace wlk {

int wavelark_main(int argc, char** argv) {
  parse_options(argc, argv);
  read_config(wlk_settings.config_path->c_str());
  wlk_log_open();
  wlk_log_close();
  free_all();
  return 0;
}

}  // namespace wlk
