// Message catalogues (gettext) and the language list of config/language.ini.
//
// Texts are English UTF-8 message ids looked up in the catalogues
// <program folder>/lang/<locale>/LC_MESSAGES/<domain>.mo.  The selected language's Windows
// locale id (LCID) decides the catalogue: a known id becomes the gettext language
// (LANGUAGE=ll_CC:ll), 0 or an unknown id keeps the user's own locale settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class NamedLock;

// Largest catalogue used (16 MiB).  A language whose catalogue is larger, or is no regular file
// (a FIFO, a link to a device), has no catalogue: its texts stay untranslated.
inline constexpr size_t kCatalogueMaxBytes = size_t{16} << 20;

struct LanguageEntry {
    wchar_t name[100];  // display name, at most 99 characters
    uint32_t lcid;      // 0: the user's default locale
    int selected;       // 1 for the entry chosen by "selected"
};

// Filled at start-up in file order.  Hold g_languageListLock while reading it from a thread
// other than the one that loads it; pointers into it stay valid until the next load.
extern std::vector<LanguageEntry> g_languageList;
extern NamedLock g_languageListLock;

// Binds the domain to <programFolder>/lang (UTF-8 output), makes it the current domain, loads
// the language list and applies the selected entry's language.  Called once, before any window
// exists and before other threads call Gettext.  Whenever the language changes, a language
// with a catalogue of the domain that is no regular file within kCatalogueMaxBytes (under any
// of its folders: "de", "de_DE", ...) gets no catalogue at all.
void InitLanguage(const std::wstring& programFolder, const char* domain);
// Reads <programFolder>/config/language.ini into g_languageList (replacing what it held);
// returns the number of entries, 0 when the file does not exist.
int LoadLanguageList(const std::wstring& programFolder);
// The first selected entry, else the first entry; null when the list is empty.
const LanguageEntry* GetSelectedLanguage();

// The translation of a UTF-8 message id in the current domain, or the id itself.  The result
// belongs to the library (or is the id); an empty or null id gives "".
const char* Gettext(const char* msgid);

// The translation of msgid with values put in its place holders, never used as a printf format:
// "%s", "%d", "%i", "%u" and "%c" (with flags, width or precision, which are ignored) take the
// next value, "%N$s" and the like the N-th, "%%" is a '%'; anything else, a "%n" among it, stays
// as it is.  A place holder without a value stays empty.
std::string GettextFormat(const char* msgid, const std::vector<std::string>& values);

// Makes lcid the message language (process-wide): a known id sets LANGUAGE and makes sure
// LC_MESSAGES is not the C locale (which would make gettext ignore LANGUAGE); 0 or an unknown
// id uses the user's own settings (a LANGUAGE we replaced is put back).  Changes the environment:
// call it while no other thread reads the environment or the locale.
void SetMessageLocale(uint32_t lcid);
// The id last applied; 0 for the user's default.
uint32_t GetMessageLocale();
// "ll_CC" for a known id, null otherwise.
const char* LcidToLocaleName(uint32_t lcid);
// Whether the message language is Chinese (PRC), LCID 2052.  With the user's default, decided
// from the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set.
bool IsSimplifiedChineseLocale();
