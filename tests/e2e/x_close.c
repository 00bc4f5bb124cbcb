/* Asks a window to close, as a window manager's close button does (WM_DELETE_WINDOW):
 * Xvfb runs no window manager. Usage: x_close WINDOW-ID */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

/* Creates the atom if the server lacks it, and gives XCB_ATOM_NONE when no reply comes. The reply
   is heap memory that the caller must free. */
static xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

int main(int argc, char* argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: x_close WINDOW-ID\n");
        return 2;
    }
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_client_message_event_t ev;
    /* Clears the data words that are not set below, so no stack contents are sent. */
    memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    /* Base 0 takes the id in decimal or as 0x hex. */
    ev.window = (xcb_window_t)strtoul(argv[1], NULL, 0);
    ev.type = atom(c, "WM_PROTOCOLS");
    ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    /* Waiting for the check makes sure the server has handled the event before the connection
       closes. */
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT, (const char*)&ev));
    if (error)
        fprintf(stderr, "x_close: the X server refused the event (error %d)\n", error->error_code);
    free(error);
    xcb_disconnect(c);
    return error ? 1 : 0;
}
