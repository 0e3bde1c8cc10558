// The Markdown parse helper (libexec/vesk/vesk-markdown): the parse of one
// text within the bounds its caller names, the tree written back. Start-up only.
#include "VeskCore/documents/markdown_parse_core.h"

int main(int argc, char** argv) { return vesk::MarkdownParseCore::helperMain(argc, argv); }
