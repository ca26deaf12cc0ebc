// What ends the launcher when an exception escapes every handler. WinMain
// catches everything the launcher can report, so this is never reached in
// practice; the library's default would print the exception's demangled
// type to a console that a GUI program does not have, and its demangler
// alone weighs some 45 KB of a download every player makes.
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler()
{
    std::abort();
}

}  // namespace __gnu_cxx
