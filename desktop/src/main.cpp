// Process entry of the desktop client.
#include <cstdio>

int main() {
  std::puts("kavro-desktop");
  return 0;
}
