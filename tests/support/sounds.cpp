/*
 * Swaps the program's sound player for one that appends each sound to the recorder's list, and
 * puts the previous player back on destruction, so nested recorders must end in reverse order.
 */
#include "support/sounds.h"

#include <utility>

void PrintTo(Som som, std::ostream* os)
{
    switch (som) {
    case Som::ProdutoEncontrado: *os << "ProdutoEncontrado"; return;
    case Som::Aviso: *os << "Aviso"; return;
    case Som::BaixaGravada: *os << "BaixaGravada"; return;
    }
    *os << "Som(" << int(som) << ")";
}

namespace testsupport {

SoundRecorder::SoundRecorder()
{
    previous_ = DefinirTocadorSom([this](Som som) { sounds_.push_back(som); });
}

SoundRecorder::~SoundRecorder()
{
    DefinirTocadorSom(std::move(previous_));
}

} // namespace testsupport
