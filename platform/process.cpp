/*
 * Fills gaps among descriptors 0 to 2 so that later opens cannot land there.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace ostrem_platform {

void process_start() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int n = open("/dev/null", O_RDWR);
      // open takes the lowest free number, usually fd itself, which must then stay open.
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
}

}  // namespace ostrem_platform
