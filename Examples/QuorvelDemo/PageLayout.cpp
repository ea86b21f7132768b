#include "PageLayout.h"

#include <QGridLayout>
#include <QLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <tuple>

void MakeScrollable(QWidget* Page) {
    QLayout* Controls = Page->layout();
    if (Controls == nullptr)
        return;
    auto* Content = new QWidget;
    Content->setObjectName(Page->objectName() + QStringLiteral("Content"));
    // Takes the layout over from the page, and its controls with it.
    Content->setLayout(Controls);

    auto* Scroll = new QScrollArea(Page);
    Scroll->setObjectName(Page->objectName() + QStringLiteral("Scroll"));
    Scroll->setFrameShape(QFrame::NoFrame);
    Scroll->setWidgetResizable(true);
    // The controls take the focus, not the area around them.
    Scroll->setFocusPolicy(Qt::NoFocus);
    Scroll->setWidget(Content);
    auto* PageLayout = new QVBoxLayout(Page);
    PageLayout->setContentsMargins(0, 0, 0, 0);
    PageLayout->addWidget(Scroll);
}

namespace {

void CollectWidget(QWidget* Widget, QList<QWidget*>& Order);

void CollectLayout(QLayout* Layout, QList<QWidget*>& Order) {
    QList<QLayoutItem*> Items;
    if (auto* Grid = qobject_cast<QGridLayout*>(Layout)) {
        // Row by row, left to right.
        QList<std::tuple<int, int, QLayoutItem*>> Cells;
        for (int I = 0; I < Grid->count(); ++I) {
            int Row = 0, Column = 0, RowSpan = 0, ColumnSpan = 0;
            Grid->getItemPosition(I, &Row, &Column, &RowSpan, &ColumnSpan);
            Cells.append({Row, Column, Grid->itemAt(I)});
        }
        std::stable_sort(Cells.begin(), Cells.end(), [](const auto& A, const auto& B) {
            return std::tie(std::get<0>(A), std::get<1>(A)) < std::tie(std::get<0>(B), std::get<1>(B));
        });
        for (const auto& Cell : Cells)
            Items.append(std::get<2>(Cell));
    } else {
        for (int I = 0; I < Layout->count(); ++I)
            Items.append(Layout->itemAt(I));
    }
    for (QLayoutItem* Item : Items) {
        if (QWidget* W = Item->widget())
            CollectWidget(W, Order);
        else if (QLayout* Inner = Item->layout())
            CollectLayout(Inner, Order);
    }
}

void CollectWidget(QWidget* Widget, QList<QWidget*>& Order) {
    if (auto* Scroll = qobject_cast<QScrollArea*>(Widget)) {
        if (Scroll->widget() != nullptr)
            CollectWidget(Scroll->widget(), Order);
        return;
    }
    if ((Widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus)
        Order.append(Widget);
    if (Widget->layout() != nullptr)
        CollectLayout(Widget->layout(), Order);
}

} // namespace

QList<QWidget*> ReadingOrder(QWidget* Page) {
    QList<QWidget*> Order;
    if (Page->layout() != nullptr)
        CollectLayout(Page->layout(), Order);
    return Order;
}

void SetReadingTabOrder(QWidget* Page) {
    const QList<QWidget*> Order = ReadingOrder(Page);
    for (qsizetype I = 1; I < Order.size(); ++I)
        QWidget::setTabOrder(Order[I - 1], Order[I]);
}
