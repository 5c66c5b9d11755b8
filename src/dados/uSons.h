#pragma once
// The collector's sounds and when they play, so an operator who scans without looking at the
// screen hears how each step ended.

#include <functional>
#include <vector>

#include "platform/sound.h"

enum class Som {
    ProdutoEncontrado,  // a lookup brought a product
    Aviso,              // a product not found, any warning or error
    BaixaGravada,       // the server recorded a write-off
};

// Plays the sound without waiting for it, unless the settings say "Som=0". Never fails: a
// collector without a sound device, or whose settings cannot be read, stays silent or plays.
void TocarSom(Som som);

// How a sound reaches the operator: by default its tones on the sound device. Tests install one
// that records. Returns the one it replaces; an empty function puts back the default.
using TocadorSom = std::function<void(Som)>;
TocadorSom DefinirTocadorSom(TocadorSom tocador);

// The tones of each sound: a short high beep, a falling pair of low tones, three rising notes.
std::vector<plat::Tone> TonsDoSom(Som som);

// Every message box that warns or tells of an error sounds Som::Aviso as it is shown: plain
// messages (the stock screens' refusals and failures), the connection warning and the error box.
// Questions do not: the operator has just asked for the step they confirm.
void LigarSomDasCaixas();
