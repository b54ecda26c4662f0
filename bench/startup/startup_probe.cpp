// Starts a program and reports how long it takes until a pixel of the
// screen shows a given colour: "<pid> <milliseconds>" on standard output,
// "<pid> timeout" when the limit passed first, or "<pid> ended" when the
// program ended first. Then waits for the program to end, so that it is
// never left unreaped.
//   bench-startup-probe <x> <y> <rrggbb> <limit seconds> -- <program> [args...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

unsigned long pixel_at(Display* display, Window root, int x, int y) {
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0ul;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFul;
    XDestroyImage(image);
    return pixel;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
        std::fprintf(
            stderr,
            "usage: bench-startup-probe <x> <y> <rrggbb> <limit seconds> -- <program> [args...]\n");
        return 2;
    }
    const int x = std::atoi(argv[1]);
    const int y = std::atoi(argv[2]);
    const unsigned long colour = std::strtoul(argv[3], nullptr, 16);
    const auto limit = std::chrono::seconds(std::atoi(argv[4]));
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    // A window of the previous run may still be on screen.
    const auto clear_deadline = std::chrono::steady_clock::now() + limit;
    while (pixel_at(display, root, x, y) == colour) {
        if (std::chrono::steady_clock::now() > clear_deadline) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[6], nullptr, nullptr, argv + 6, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[6]);
        return 1;
    }
    bool painted = false;
    // A program that cannot start (an AppImage without FUSE) ends at once;
    // there is no point in watching the screen for it until the limit.
    bool ended = false;
    while (std::chrono::steady_clock::now() - start < limit) {
        if (pixel_at(display, root, x, y) == colour) {
            painted = true;
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    XCloseDisplay(display);
    std::printf("%d %s\n", static_cast<int>(pid),
                painted ? std::to_string(elapsed.count()).c_str()
                : ended ? "ended"
                        : "timeout");
    std::fflush(stdout);
    if (!ended) waitpid(pid, nullptr, 0);
    return painted ? 0 : 1;
}
