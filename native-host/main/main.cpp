// quillo-native-host: started by the browser for the companion extension; see host_loop.h.
// The command line (the browser passes the extension's origin) is not used.

#include <signal.h>

#include "native-host/host_loop.h"

int main() {
    // A browser that closes our standard output must end the loop through a failed write,
    // not kill the host; the application is started with default signal handling again.
    ::signal(SIGPIPE, SIG_IGN);
    quillo::native_host::host_main_loop();
    return 0;
}
