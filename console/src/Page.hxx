// The console's one page: HTML, style and script in one text.
#ifndef TAV_CONSOLE_PAGE_HXX
#define TAV_CONSOLE_PAGE_HXX

namespace tav::console {

const char* pageHtml();

}  // namespace tav::console

#endif
