/* Starts a program and prints how long it took from its exec until a top-level window
 * was mapped on the X display, and the peak resident memory it had reached by then. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include "bench/launch.h"

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: map_timer PROGRAM [ARGS...]\n");
        return 2;
    }
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "map_timer: cannot connect to the X display\n");
        return 1;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask));

    const double start = now_us();
    pid_t pid = launch(argv + 1, 0);
    double mapped = -1;
    struct pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
    while (mapped < 0 && now_us() - start < 20e6) {
        xcb_generic_event_t* e;
        while ((e = xcb_poll_for_event(c)) != NULL) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY && mapped < 0)
                mapped = now_us();
            free(e);
        }
        if (mapped < 0)
            poll(&p, 1, 100);
    }
    kill(pid, SIGKILL);
    struct rusage ru;
    int status;
    wait4(pid, &status, 0, &ru);
    xcb_disconnect(c);
    if (mapped < 0) {
        fprintf(stderr, "map_timer: %s mapped no window\n", argv[1]);
        return 1;
    }
    printf("%.0f %ld\n", mapped - start, ru.ru_maxrss);
    return 0;
}
