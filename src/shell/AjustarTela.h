#pragma once
// Fitting a screen to the display.

class QWidget;

// Moves and sizes a screen to the whole display (left 0, top 0, display width and height).
void AjustarTela(QWidget* form);
