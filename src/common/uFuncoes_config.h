#pragma once
// The collector's settings store, and the conversions of a setting's text. All texts are UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

// The settings store: section "Vestrolan" of "\Dravino\config.ini" -------------------------------

// The keys of the section. The first three are the ones the settings screen writes; the optional
// ones are set by hand (IT, the operator) and never written by the program on its own.
inline constexpr const char* kChaveUrlServidor = "URLServer";  // the stock server's base URL
inline constexpr const char* kChaveFilial = "Filial";          // the branch, a whole number
inline constexpr const char* kChaveCCEstoque = "CC_ESTOQUE";   // the stock cost centre
inline constexpr const char* kChaveEscala = "Escala";          // optional: the display scale
inline constexpr const char* kChaveSom = "Som";                // optional: "0" switches sounds off
inline constexpr const char* kChaveIntervaloLeitor = "IntervaloLeitor";  // optional: a burst's key gap, ms
// Optional, read from the system-wide files only: any value but "0" locks the settings.
inline constexpr const char* kChaveBloqueio = "Bloqueado";

// The device path of the settings file: "\Dravino\config.ini".
std::string CaminhoConfig();
// The key's value, or empty text when the files, the section or the key are missing. The user's
// file goes over the system-wide ones (the same path under $XDG_CONFIG_DIRS, default /etc/xdg),
// unless those lock the settings: then they go over the user's.
std::string LerConfig(const std::string& chave);
// Whether a system-wide settings file locks the settings (kChaveBloqueio): the settings screen
// then shows them and changes nothing.
bool ConfigBloqueada();
// Writes one key to the user's file; the file on disk holds the new value when it returns.
void GravarConfig(const std::string& chave, const std::string& valor);
// Removes temporary files left beside the settings file by saves killed half-way (every save
// does this too); those of a save still running stay.
void LimparTemporariosConfig();

// The name of this collector in the write-offs it makes: the optional key "Coletor" (trimmed),
// else the machine's host name. Never written by the program.
std::string NomeColetor();

// The text without the characters of code 32 or less (blanks and control characters) at both ends.
std::string Aparar(std::string_view texto);

// Signed 32-bit conversion of a setting's text; 0 when the text is not a valid number.
int32_t TextoParaInteiro(std::string_view texto);
