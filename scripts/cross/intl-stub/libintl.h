/* A stand-in for GNU libintl in the Windows cross build: the program is in English only, so
 * every lookup returns the text it was given. It lets GLib and libvips build without gettext. */
#ifndef KESTROVA_INTL_STUB_H
#define KESTROVA_INTL_STUB_H
#include <locale.h>
/* Windows has no LC_MESSAGES; GNU libintl defines it with this value. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* As GNU libintl marks them, so that format checks see through a lookup. */
#define KESTROVA_INTL_FMT(n) __attribute__((__format_arg__(n)))
char *gettext(const char *msgid) KESTROVA_INTL_FMT(1);
char *dgettext(const char *domain, const char *msgid) KESTROVA_INTL_FMT(2);
char *dcgettext(const char *domain, const char *msgid, int category) KESTROVA_INTL_FMT(2);
char *ngettext(const char *msgid, const char *plural, unsigned long n)
    KESTROVA_INTL_FMT(1) KESTROVA_INTL_FMT(2);
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n)
    KESTROVA_INTL_FMT(2) KESTROVA_INTL_FMT(3);
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n,
                 int category) KESTROVA_INTL_FMT(2) KESTROVA_INTL_FMT(3);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
