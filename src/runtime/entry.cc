// The process entry: hands the download driver to the frame.
#include "app/main.h"
#include "runtime/frame.h"

int main(int argc, char** argv) {
  return brindlefetch::runFrame(argc, argv, &brindlefetch::main);
}
