#pragma once

// --help and --version of tavo-sync. They are answered before any application object exists, so
// they work without a display (over ssh, in a package's post-install check).
namespace App {

// When the arguments ask for help (-h, --help) or the version (-v, --version), prints it on
// standard output and returns 0, the exit code; otherwise returns -1 and prints nothing.
int answerInfoOptions(int argc, char* argv[]);

} // namespace App
