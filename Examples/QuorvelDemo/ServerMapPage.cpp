/*
 * Shows the local server's items in a six-column tree and keeps the page's buttons and column
 * widths in step with the list. Each TServerItemRow owns one item, renders it with Show and sorts
 * against other item rows through CompareServerItems. The constructor connects the model's insert,
 * change, remove and reset signals to FitColumns and UpdateButtons. The destructor cuts those
 * links before the list is torn down.
 */
#include "ServerMapPage.h"

#include <QHeaderView>
#include <QMenu>
#include <QStyle>

#include <algorithm>

// The row owns its item. UserType marks it so that operator< can tell item rows from plain ones.
TServerItemRow::TServerItemRow(std::unique_ptr<TServerItem> Item)
    : QTreeWidgetItem(UserType), FItem(std::move(Item)) {}

void TServerItemRow::Show() {
    const TServerItem& I = *FItem;
    const bool Bit = I.Kind == ikCoil || I.Kind == ikDiscreteInput;
    const bool CanWrite = I.Kind == ikCoil || I.Kind == ikHoldingRegister;
    const QString NotApplicable = QStringLiteral("N/A");
    setText(0, QString::number(I.Addr));
    setText(1, ServerItemKindName(I.Kind));
    // A bit shows Off for 0 and On for any other value, and its range columns read N/A.
    setText(2,
            Bit ? (I.Value == 0 ? QStringLiteral("Off") : QStringLiteral("On")) : QString::number(I.Value));
    setText(3, Bit ? NotApplicable : QString::number(I.MinValue));
    setText(4, Bit ? NotApplicable : QString::number(I.MaxValue));
    // A discrete input or input register reads Read-Only even when its Writeable flag is set.
    setText(5, CanWrite && I.Writeable ? QStringLiteral("Read/Write") : QStringLiteral("Read-Only"));
}

bool TServerItemRow::operator<(const QTreeWidgetItem& Other) const {
    // A row of any other type falls back to the toolkit's text comparison.
    if (Other.type() != UserType)
        return QTreeWidgetItem::operator<(Other);
    return CompareServerItems(*FItem, *static_cast<const TServerItemRow&>(Other).FItem) < 0;
}

namespace {

constexpr int ColumnCount = 6;
const int ColumnWidths[ColumnCount] = {45, 90, 45, 45, 45, 70};

} // namespace

TServerMapPage::TServerMapPage(QWidget* Parent) : QWidget(Parent) {
    setupUi(this);
    for (int I = 0; I < ColumnCount; ++I)
        ServerItemsListView->setColumnWidth(I, ColumnWidths[I]);
    // Rows come and change as items are loaded, added and edited.
    QAbstractItemModel* Model = ServerItemsListView->model();
    connect(Model, &QAbstractItemModel::rowsInserted, this, &TServerMapPage::FitColumns);
    connect(Model, &QAbstractItemModel::dataChanged, this, &TServerMapPage::FitColumns);
    FitColumns();
    // A reset (clearing the list) clears the selection without telling anyone.
    connect(ServerItemsListView, &QTreeWidget::itemSelectionChanged, this, &TServerMapPage::UpdateButtons);
    connect(Model, &QAbstractItemModel::rowsInserted, this, &TServerMapPage::UpdateButtons);
    connect(Model, &QAbstractItemModel::rowsRemoved, this, &TServerMapPage::UpdateButtons);
    connect(Model, &QAbstractItemModel::modelReset, this, &TServerMapPage::UpdateButtons);
    UpdateButtons();
    // The list keeps its own order; the header does not re-sort it.
    ServerItemsListView->header()->setSectionsClickable(false);
    ServerItemsListView->header()->setSortIndicatorShown(false);
    AddButton->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction* const Items[] = {AddCoilItem, AddDiscreteInputItem, AddHoldingRegisterItem,
                              AddInputRegisterItem};
    // Kind indexes Items directly, so the array must follow the enumeration's order starting at
    // ikCoil. Each action carries its kind as data.
    for (int Kind = ikCoil; Kind <= ikInputRegister; ++Kind) {
        Items[Kind]->setData(Kind);
        PopupMenu1->addAction(Items[Kind]);
    }
}

TServerMapPage::~TServerMapPage() {
    // The list is deleted after the page's own part is gone; its clearing
    // must not call the page's handlers then.
    ServerItemsListView->model()->disconnect(this);
    ServerItemsListView->disconnect(this);
}

void TServerMapPage::FitColumns() {
    QHeaderView* Header = ServerItemsListView->header();
    // (The item view's public measure; the tree view's own is protected.)
    const QAbstractItemView* View = ServerItemsListView;
    for (int I = 0; I < ColumnCount; ++I) {
        // A column only widens: a width of 45 with a content hint of 60 becomes 60, while a column
        // already widened to 120 stays as it is.
        const int Needed =
            std::max({ColumnWidths[I], View->sizeHintForColumn(I), Header->sectionSizeHint(I)});
        if (ServerItemsListView->columnWidth(I) < Needed)
            ServerItemsListView->setColumnWidth(I, Needed);
    }
}

void TServerMapPage::UpdateButtons() {
    const bool Selected = !ServerItemsListView->selectedItems().isEmpty();
    EditButton->setEnabled(Selected);
    RemoveButton->setEnabled(Selected);
    // Remove All depends only on there being rows, not on the selection.
    RemoveAllButton->setEnabled(ServerItemsListView->topLevelItemCount() > 0);
}
