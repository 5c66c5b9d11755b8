/*
 * Adds or removes a console user, or changes a password, for one command line. The name is checked
 * first, then the database is opened and the user looked up, and only then is a password asked
 * for, so nobody types one in vain. The hash is written last: a refusal before that leaves the
 * users as they were. Questions and errors go to stderr, so stdout carries only the result.
 */
#include "console/console_users.h"

#include "console/console_auth.h"
#include "console/console_data.h"

#include "log/log.h"
#include "store/stock_store.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

namespace stock::console {

namespace {

// One line of standard input, without its line end; none at the end of the input.
std::optional<std::string> readLine()
{
    std::string line;
    // An empty line is still a line and comes back as an empty string; a last line without its
    // line end is returned too.
    if (!std::getline(std::cin, line))
        return std::nullopt;
    // Input with CRLF line ends would otherwise leave a "\r" as part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Asks on the terminal with echo off (turned off before the question shows, so nothing typed
// after it is echoed).
std::optional<std::string> askHidden(const std::string& prompt)
{
    termios before{};
    // Fails when standard input is not a terminal; there is then no echo to turn off or restore.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        termios quiet = before;
        // Only ECHO is cleared, so the terminal still edits the line and hands it over at Enter.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    auto line = readLine();
    // Restored even when the input ended without a line, or the shell would stay without echo. The
    // Enter typed was not echoed either, hence the line feed.
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        std::fputc('\n', stderr);
    }
    return line;
}

// The new password: typed twice on a terminal, or the first line of the input.
std::optional<std::string> newPassword(const std::string& name)
{
    if (!::isatty(STDIN_FILENO)) {
        auto line = readLine();
        if (!line)
            std::fprintf(stderr, "%s: falta a senha na entrada padrão\n", kProgramName);
        return line;
    }
    auto first = askHidden("Senha de " + name + ": ");
    if (!first)
        return std::nullopt;
    auto second = askHidden("Repita a senha: ");
    if (!second || *second != *first) {
        std::fprintf(stderr, "%s: as senhas não conferem; nada foi alterado\n", kProgramName);
        return std::nullopt;
    }
    return first;
}

} // namespace

// Returns 0 when done, 2 for an invalid name and 1 for other failures. An action that is neither
// "remover" nor "adicionar" is taken as a password change.
int runUserCommand(const std::string& db, const std::string& action, const std::string& name)
{
    if (!validUserName(name)) {
        std::fprintf(stderr,
                     "%s: nome de usuário inválido: \"%s\" (de 1 a 64 letras sem acento, números, \".\", \"_\", "
                     "\"-\" ou \"@\")\n",
                     kProgramName, name.c_str());
        return 2;
    }
    try {
        // The store says when the database is missing or not writable.
        { StockStore store(db, NewDatabase::Refused); }
        auto data = consoleDataFor(db);
        if (action == "remover") {
            if (!data->removeUser(name)) {
                std::fprintf(stderr, "%s: o usuário %s não existe\n", kProgramName, name.c_str());
                return 1;
            }
            std::printf("usuário %s removido (as sessões dele no console terminam)\n", name.c_str());
            return 0;
        }
        const bool adding = action == "adicionar";
        // The lookup ignores case: with "maria" stored, adding "Maria" stops here.
        const bool exists = data->passwordHash(name).has_value();
        if (adding && exists) {
            std::fprintf(stderr, "%s: o usuário %s já existe (para trocar a senha: usuario senha %s)\n", kProgramName,
                         name.c_str(), name.c_str());
            return 1;
        }
        if (!adding && !exists) {
            std::fprintf(stderr, "%s: o usuário %s não existe (para criá-lo: usuario adicionar %s)\n", kProgramName,
                         name.c_str(), name.c_str());
            return 1;
        }
        const auto password = newPassword(name);
        if (!password)
            return 1;
        if (password->size() < kMinPasswordLength || password->size() > kMaxPasswordLength) {
            std::fprintf(stderr, "%s: a senha deve ter de %zu a %zu caracteres; nada foi alterado\n", kProgramName,
                         kMinPasswordLength, kMaxPasswordLength);
            return 1;
        }
        const std::string hash = hashPassword(*password);
        // Another process may have added or removed the user while the password was being typed.
        // Both calls return false when no row changed, which catches that.
        if (adding ? !data->addUser(name, hash) : !data->setPasswordHash(name, hash)) {
            std::fprintf(stderr, "%s: o usuário %s mudou enquanto isso; nada foi alterado\n", kProgramName,
                         name.c_str());
            return 1;
        }
        std::printf(adding ? "usuário %s criado\n" : "senha de %s trocada (as sessões dele no console terminam)\n",
                    name.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, e.what());
        return 1;
    }
}

} // namespace stock::console
