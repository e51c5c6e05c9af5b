/* Pings one window as a desktop does to tell a hung program from a live one: an X11
 * _NET_WM_PING every 100 ms, the answer coming back to the root window. Runs until it gets
 * SIGTERM or SIGINT, prints how many pings it sent and how long the slowest one waited, and
 * exits with 1 when one of them waited longer than the limit.
 *
 * usage: ping_probe WINDOW-ID [LIMIT-MS]    (WINDOW-ID in decimal or 0x hexadecimal) */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define INTERVAL_MS 100
#define MAX_PINGS 100000
/* Sequence numbers travel in the timestamp field; this base keeps them apart from the
 * window manager's own pings, which carry server times. */
#define SEQUENCE_BASE 0x4b000000L

static volatile sig_atomic_t stopping = 0;

static void stop(int signal_number)
{
    (void)signal_number;
    stopping = 1;
}

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s WINDOW-ID [LIMIT-MS]\n", argv[0]);
        return 2;
    }
    const Window window = (Window)strtoul(argv[1], NULL, 0);
    const double limit_ms = argc > 2 ? atof(argv[2]) : 1000.0;
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "ping_probe: cannot open the display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    /* The answer is sent to the root window, for the window manager: the standard asks for
     * SubstructureNotify and SubstructureRedirect (wine sends it so), Qt sends StructureNotify
     * and SubstructureRedirect. Only the window manager may take the redirect; both others do. */
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);

    struct sigaction action = {0};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    static double sent_at[MAX_PINGS];
    static int answered[MAX_PINGS];
    long sent = 0, answers = 0, oldest_open = 0;
    double slowest = 0.0, next_send = now_ms();
    while (!stopping && sent < MAX_PINGS) {
        const double now = now_ms();
        if (now >= next_send) {
            XEvent event = {0};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = (long)ping;
            event.xclient.data.l[1] = SEQUENCE_BASE + sent;
            event.xclient.data.l[2] = (long)window;
            XSendEvent(display, window, False, NoEventMask, &event);
            XFlush(display);
            sent_at[sent++] = now;
            next_send += INTERVAL_MS;
        }
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.message_type != protocols ||
                (Atom)event.xclient.data.l[0] != ping || (Window)event.xclient.data.l[2] != window)
                continue;
            const long sequence = event.xclient.data.l[1] - SEQUENCE_BASE;
            if (sequence < 0 || sequence >= sent || answered[sequence]) continue;
            answered[sequence] = 1;
            ++answers;
            const double waited = now_ms() - sent_at[sequence];
            if (waited > slowest) slowest = waited;
        }
        /* A ping still waiting counts with how long it has waited so far. */
        while (oldest_open < sent && answered[oldest_open]) ++oldest_open;
        if (oldest_open < sent && now_ms() - sent_at[oldest_open] > slowest) slowest = now_ms() - sent_at[oldest_open];

        struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
        const double wait = next_send - now_ms();
        poll(&connection, 1, wait > 0 ? (int)wait + 1 : 0);
    }
    printf("pings sent %ld, answered %ld, slowest answer %.0f ms (limit %.0f ms)\n", sent, answers, slowest,
           limit_ms);
    XCloseDisplay(display);
    return slowest > limit_ms ? 1 : 0;
}
