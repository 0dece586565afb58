#include "pkg/pprof/pprof.h"

#include <thread>

#include "platform/ctrl/http_server.h"
#include "platform/pprof/pprof.h"

namespace ostrel::pprof {

void Register(const log::Logger& log) {
  std::thread([log] {
    log.Debug("PPROF started", "port", "6060");
    // Lives until the process ends, as the default handler table does.
    static ctrl::HttpServer* srv = new ctrl::HttpServer(":6060");
    Install(*srv);
    (void)srv->Start();  // a taken port ends only this task
  }).detach();
}

}  // namespace ostrel::pprof
