// The process entry: hands the download driver to the frame. It sits with the
// app, whose `main` it names, so that runtime never includes app.
#include "app/main.h"
#include "runtime/frame.h"

int main(int argc, char** argv) {
  return brindlefetch::runFrame(argc, argv, &brindlefetch::main);
}
