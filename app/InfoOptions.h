#pragma once

// --help, --version and --credentials of tavo-sync. They are answered before any application object exists,
// so they work without a display (over ssh, in a package's post-install check).
namespace App {

// When the arguments ask for help (-h, --help), the version (-v, --version) or the cloud user name
// of this executable (--credentials), prints it on standard output and returns the exit code (0;
// 1 when the executable cannot be read); otherwise returns -1 and prints nothing.
int answerInfoOptions(int argc, char* argv[]);

} // namespace App
