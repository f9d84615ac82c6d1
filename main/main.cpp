// KivWEB's entry point: one CGI request, FastCGI requests on a listening
// standard input, or one script from the console.
#include "cgi/mainline.h"

int main(int argc, char** argv) { return kiv::RunMainLine(argc, argv); }
