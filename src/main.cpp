// Entry point: options, banner, one mode, exit status.
#include "app/modes.hpp"

int main(int argc, char** argv) {
  const corvex::app::Options options = corvex::app::startUp(argc, argv);
  return corvex::app::runMain(options);
}
