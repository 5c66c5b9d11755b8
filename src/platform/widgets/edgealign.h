#pragma once
// Edge alignment: a control whose dynamic property "align" is "top", "bottom", "left", "right" or
// "client" is placed against that edge of its parent's free area and follows the parent's size.
// The groups are processed top, bottom, left, right, client, each in creation order; unaligned
// controls keep their layout position and size.

class QWidget;

namespace plat {

// Installs the alignment on `root` and on every descendant with aligned children, and aligns now.
// Safe to call again after more controls were added.
void applyEdgeAlignment(QWidget* root);

// Aligns the direct children of `container` once.
void realign(QWidget* container);

// Fits a screen laid out for the 240 x 320 design to a display of another height or width, then
// aligns it. The top and bottom stacks keep their controls; on a taller display the push buttons
// at the bottom edge grow with it (up to three quarters more), and the controls between the
// stacks share the room left there as they shared it in the design: their places move with it,
// and the push buttons among them grow with it. On a shorter display those controls keep their
// places while they fit above the bottom stack, and are pressed together just enough (push
// buttons shrinking with it) when they do not. A control other than a label that spans the
// design's width (within 8 pixels of both edges) spans the display's. At 240 x 320 nothing moves.
void fitDesign(QWidget* screen);

} // namespace plat
