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

} // namespace plat
