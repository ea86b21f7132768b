// Helpers that fit a page of controls to any window size and font, and give
// it a keyboard order.
#pragma once

#include <QList>

class QWidget;

// Puts the page's own layout, with all its controls, into a frameless scroll
// area that fills the page: the page can then be smaller than its controls
// need, and scrolls instead of clipping them. The controls keep their parents'
// names and their order.
void MakeScrollable(QWidget* Page);

// The controls of Page that take the focus by Tab, in reading order: along
// each layout, row by row in a grid, into group boxes and scroll areas.
QList<QWidget*> ReadingOrder(QWidget* Page);

// Chains the focus of Page's controls in reading order.
void SetReadingTabOrder(QWidget* Page);
