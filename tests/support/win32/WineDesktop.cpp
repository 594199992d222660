// Holds the Wine session's desktop while the Windows tests run. Wine ends a desktop's owner
// (explorer) a second after the last program using the desktop exits, and a program starting
// while that owner goes away gets no window (CreateWindowExW fails with no error set). Under
// load the gaps between one test program and the next are that long. A program that joins the
// desktop and stays keeps it: this one makes the desktop (which starts its owner and waits for
// it), says "ready" and then waits until it is ended.
#include <windows.h>

#include <cstdio>

int main() {
  if (GetDesktopWindow() == nullptr) {
    std::printf("no desktop\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
