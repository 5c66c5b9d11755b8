/*
 * Walks argv once, left to right, matching each argument against two tables: the collector's own
 * options, then Qt's. Own options are collected by long name, while Qt's are stepped over together
 * with their values, and argv itself is never changed. A fault ends the walk at once with the
 * usage and code 2. Help, version and the pairing of --desde are looked at only after the walk.
 */
#include "options.h"

#include "version.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace options {

namespace {

constexpr const char* kProgram = "ColetorEstoque";

// The collector's own options. A new option is one row here (valueName set when it takes a
// value, given as "--name VALUE" or "--name=VALUE") and its handling in main.
struct Option {
    const char* longName;
    char shortName; // 0 when there is none
    // Null makes the option a switch, for which parse refuses a value; otherwise the help shows
    // this text after the name.
    const char* valueName;
    const char* help;
};

constexpr Option kOptions[] = {
    {"help", 'h', nullptr, "mostra esta ajuda e sai"},
    {"version", 'V', nullptr, "mostra a versão e sai"},
    {"exportar-baixas", 0, "ARQUIVO", "grava o histórico de baixas do coletor em ARQUIVO (CSV) e sai"},
    {"desde", 0, "AAAA-MM-DD", "com --exportar-baixas: só as baixas desta data em diante"},
};

// Qt's own options (QGuiApplication, QApplication and the X11 platform), left in argv for
// QApplication. Qt takes them with one dash or two, and those with a value also as name=value.
struct QtOption {
    const char* name;
    bool takesValue;
};

// Names stand without dashes, as parse strips them before the lookup. takesValue decides what is
// skipped: were "style" marked false, the "fusion" of "-style fusion" would be refused as an
// unexpected argument.
constexpr QtOption kQtOptions[] = {
    {"platform", true},     {"platformpluginpath", true}, {"platformtheme", true},
    {"plugin", true},       {"qwindowgeometry", true},    {"qwindowicon", true},
    {"qwindowtitle", true}, {"geometry", true},           {"title", true},
    {"display", true},      {"name", true},               {"visual", true},
    {"ncols", true},        {"im", true},                 {"style", true},
    {"stylesheet", true},   {"session", true},            {"qmljsdebugger", true},
    {"reverse", false},     {"widgetcount", false},       {"nograb", false},
    {"dograb", false},      {"sync", false},              {"cmap", false},
    {"testability", false},
};

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "Uso: %s [OPÇÃO]...\n"
                 "Consulta produtos pelo código ou código de barras e baixa quantidades do estoque\n"
                 "para um centro de custo, num servidor de estoque.\n\n",
                 kProgram);
    // The left column is built in full before any row is printed, because its width depends on the
    // longest entry: "--exportar-baixas ARQUIVO" after four blanks in place of a short name makes
    // 29 characters.
    std::string lefts[std::size(kOptions)];
    int width = 0;
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        const Option& o = kOptions[i];
        lefts[i] = o.shortName ? std::string("-") + o.shortName + ", " : "    ";
        lefts[i] += std::string("--") + o.longName;
        if (o.valueName)
            lefts[i] += std::string(" ") + o.valueName;
        width = std::max(width, static_cast<int>(lefts[i].size()));
    }
    for (std::size_t i = 0; i < std::size(kOptions); ++i)
        std::fprintf(to, "  %-*s  %s\n", width, lefts[i].c_str(), kOptions[i].help);
    std::fputs("\nSem opções, abre o menu principal. As opções do Qt (-platform, -style, -geometry...)\n"
               "também são aceitas. As configurações ficam em $XDG_CONFIG_HOME/Dravino/config.ini\n"
               "(~/.config/Dravino/config.ini), seção [Vestrolan], sobre as padrão da máquina em\n"
               "/etc/xdg/Dravino/config.ini ($XDG_CONFIG_DIRS); veja ColetorEstoque(1). O histórico\n"
               "de baixas fica em $XDG_DATA_HOME/Dravino/baixas.db (~/.local/share/Dravino/baixas.db);\n"
               "--exportar-baixas o grava em CSV (UTF-8 com BOM, \";\", vírgula decimal, horas UTC).\n",
               to);
}

const Option* findOwn(std::string_view name, bool isLong)
{
    for (const Option& o : kOptions) {
        // A short name must be the whole name given, so "-hV" is not split into two switches and
        // "-help" is not --help; both end as unknown options.
        if (isLong ? name == o.longName : (name.size() == 1 && name[0] == o.shortName))
            return &o;
    }
    return nullptr;
}

const QtOption* findQt(std::string_view name)
{
    for (const QtOption& o : kQtOptions) {
        if (name == o.name)
            return &o;
    }
    return nullptr;
}

CommandLine fault(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "%s: %s\n", kProgram, message.c_str());
    usage(err);
    return CommandLine{true, 2, {}};
}

} // namespace

CommandLine parse(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Refuses the empty argument and a lone "-" too, so arg[1] exists below.
        if (arg.size() < 2 || arg[0] != '-')
            return fault(err, "argumento inesperado: " + std::string(arg));

        // A bare "--" fails the size test, so its name becomes "-", which neither table holds, and
        // it is refused as unknown.
        const bool isLong = arg.size() > 2 && arg[1] == '-';
        std::string_view name = arg.substr(isLong ? 2 : 1);
        std::string_view attached;
        // Only the first "=" splits: "--exportar-baixas=a=b.csv" gives the value "a=b.csv".
        const auto eq = name.find('=');
        const bool hasAttached = eq != std::string_view::npos;
        if (hasAttached) {
            attached = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        if (const Option* own = findOwn(name, isLong)) {
            std::string value;
            if (own->valueName) {
                if (hasAttached)
                    value = attached;
                else if (i + 1 < argc)
                    value = argv[++i];
                // None, or an empty one: an empty value names no file and no date ("--desde ''"
                // is not "every entry").
                if (value.empty())
                    return fault(err, "a opção --" + std::string(own->longName) + " precisa de um valor");
            } else if (hasAttached) {
                return fault(err, "a opção --" + std::string(own->longName) + " não leva valor");
            }
            // A repeated option keeps its last value, and -h and --help share one entry.
            line.values[own->longName] = value;
            continue;
        }

        if (const QtOption* qt = findQt(name)) {
            // The increment runs only for a value given as a separate argument: "-platform
            // offscreen" moves i onto "offscreen" and the loop then passes it, while
            // "-platform=offscreen" moves nothing.
            if (qt->takesValue && !hasAttached && ++i >= argc)
                return fault(err, "a opção " + std::string(arg) + " precisa de um valor");
            continue;
        }
        return fault(err, "opção desconhecida: " + std::string(arg));
    }

    // Comes before the --desde check, so "--help --desde 2024-01-01" still prints the help, but a
    // fault met during the walk wins over --help.
    if (line.has("help")) {
        usage(out);
        return CommandLine{true, 0, {}};
    }
    if (line.has("version")) {
        std::fprintf(out, "%s %s\n", kProgram, COLETOR_VERSION);
        return CommandLine{true, 0, {}};
    }
    // Main reads --desde only when exporting, so given alone it would be silently ignored and the
    // menu would open.
    if (line.has("desde") && !line.has("exportar-baixas"))
        return fault(err, "a opção --desde vale só com --exportar-baixas");
    return line;
}

} // namespace options
