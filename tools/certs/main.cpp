// pellomar-certs --help | --version
// pellomar-certs list [--provider NAME]
// pellomar-certs import FILE [--provider NAME] [--container NAME] [--keyspec 1|2]
// pellomar-certs delete THUMBPRINT
// pellomar-certs clean
// pellomar-certs register | unregister (Linux)
// The current user's personal certificate store. Exit 0 on success, 1 on
// an error, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/text.h"
#include "tools/certs/certs.h"
#if !defined(_WIN32)
#include "tools/certs/register.h"
#endif

namespace {

const char kUsageLines[] = "usage: pellomar-certs list [--provider NAME]\n"
                           "       pellomar-certs import FILE [--provider NAME] [--container NAME] [--keyspec 1|2]\n"
                           "       pellomar-certs delete THUMBPRINT\n"
                           "       pellomar-certs clean\n"
#if !defined(_WIN32)
                           "       pellomar-certs register | unregister\n"
#endif
    ;

const char kHelp[] =
    "The current user's personal certificate store, as pellomar fills it.\n"
    "\n"
    "  list                 one line per certificate: thumbprint, key spec, provider, container,\n"
    "                       subject, issuer, serial number, end of validity (tab-separated)\n"
    "  --provider NAME      only the certificates linked to that provider (list); the link's provider (import)\n"
    "  import FILE          add a certificate (DER or PEM), replacing the same one\n"
    "  --container NAME     the link's key container (import)\n"
    "  --keyspec 1|2        the link's key: 1 exchange, 2 signature (import; default 1)\n"
    "  delete THUMBPRINT    remove the certificate with that SHA-1 thumbprint\n"
    "  clean                remove what a pellomar that died left in the store (nothing while one runs)\n"
#if !defined(_WIN32)
    "  register             show the token that pellomar exports to p11-kit's programs and to NSS\n"
    "                       (Firefox, Chrome)\n"
    "  unregister           take back what register added\n"
#endif
    "  --help               show this text\n"
    "  --version            show the version\n";

int usage(const char* problem)
{
    std::fprintf(stderr, "pellomar-certs: %s\n%s", problem, kUsageLines);
    return kCertsUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    // The store's own lines (a damaged entry skipped, a refused folder) go to
    // standard error.
    g_log_to_console = 1;
    const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
    const std::size_t count = arguments.size();
    if (count < 2) {
        return usage("no command");
    }
    const std::string& command = arguments[1];
    if (count == 2 && command == "--help") {
        std::printf("%s%s", kUsageLines, kHelp);
        return kCertsOk;
    }
    if (count == 2 && command == "--version") {
        std::printf("pellomar-certs %s\n", PELLOMAR_VERSION);
        return kCertsOk;
    }
    std::optional<std::string> file, provider, container;
    std::optional<unsigned> key_spec;
    for (std::size_t i = 2; i < count; ++i) {
        const std::string& argument = arguments[i];
        std::optional<std::string>* option = argument == "--provider"    ? &provider
                                             : argument == "--container" ? &container
                                                                         : nullptr;
        if (option != nullptr || argument == "--keyspec") {
            if (i + 1 >= count) {
                return usage((argument + " needs a value").c_str());
            }
            const std::string& value = arguments[++i];
            if (option != nullptr) {
                if (*option) {
                    return usage((argument + " is given twice").c_str());
                }
                // The store's names are ANSI strings, as the CSP's are.
                *option = platform::utf8_to_ansi(value);
            } else if (key_spec || (value != "1" && value != "2")) {
                return usage("--keyspec takes 1 or 2, once");
            } else {
                key_spec = value == "1" ? 1u : 2u;
            }
        } else if (argument.starts_with("--") || file) {
            return usage(("unexpected argument '" + argument + "'").c_str());
        } else {
            file = argument;
        }
    }

    const bool bare = count == 2;
    if (command == "clean") {
        return bare ? certs_clean(stdout) : usage("clean takes no arguments");
    }
#if !defined(_WIN32)
    if (command == "register" || command == "unregister") {
        if (!bare) {
            return usage((command + " takes no arguments").c_str());
        }
        return command == "register" ? certs_register(stdout) : certs_unregister(stdout);
    }
#endif
    if (command == "list") {
        if (file || container || key_spec) {
            return usage("list takes only --provider NAME");
        }
        return certs_list(provider, stdout);
    }
    if (command == "delete") {
        if (!file || provider || container || key_spec) {
            return usage("delete takes one THUMBPRINT");
        }
        return certs_delete(*file);
    }
    if (command == "import") {
        if (!file) {
            return usage("import needs a FILE");
        }
        if (key_spec && !provider && !container) {
            return usage("--keyspec needs --provider or --container");
        }
        std::ifstream in(platform::file_path(*file), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "pellomar-certs: '%s' cannot be read\n", file->c_str());
            return kCertsFailed;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::optional<ImportLink> link;
        if (provider || container) {
            link = ImportLink{provider, container, key_spec.value_or(1)};
        }
        return certs_import(*file, bytes, link, stdout);
    }
    return usage(("unknown command '" + command + "'").c_str());
}
