// The cost-centre picker's filter, typed, scanned and tapped through the window system: the list
// narrows to the cost centres whose code or any word of whose description begins with the text,
// accents and case aside; Enter with one left, a scan of a code, or a double tap selects as
// "Selecionar" does.

#include "screen_controls.h"
#include "screen_support.h"
#include "window_input.h"
#include "support/write_off_setup.h"

#include "platform/widgets/application.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmSelecionaCC.h"
#include "dados/uDMDados.h"
#include "support/fake_stock_server.h"

#include <QAccessible>
#include <QTest>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <private/qguiapplication_p.h>

using namespace testsupport;

namespace {

class Seletor : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = writeOffDataModule(server);
        server.setCostCentres({{"101", "Manutenção Elétrica"},
                               {"102", "Almoxarifado Central"},
                               {"203", "Pintura"},
                               {"310", "ELÉTRICA PREDIAL"},
                               {"311", "Oficina - manutenção"},
                               {"400", "Élite"}});
    }
    void TearDown() override
    {
        dm.reset();
        ScreenTest::TearDown();
    }

    // On the write-off screen, taps the destination panel and runs `acao` on the picker; back on
    // the write-off screen, what its panel shows.
    std::string noSeletor(const std::function<void(TFormSelecionaCC&)>& acao)
    {
        std::string painel;
        whenModal<TFormBaixa>([&](TFormBaixa& f) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
            whenModal<TFormSelecionaCC>([&](TFormSelecionaCC& p) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == p.windowHandle(); }));
                acao(p);
                if (p.isVisible()) p.close();
            });
            maos.tap(PnCentroCusto(f));
            painel = DBText1(f)->text().toStdString();
            f.close();
        });
        plat::openModal<TFormBaixa>();
        return painel;
    }

    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
    WindowInput maos;
};

TEST_F(Seletor, TypedTextNarrowsTheListAndEnterWithOneLeftSelects)
{
    const std::string painel = noSeletor([&](TFormSelecionaCC& p) {
        ASSERT_EQ(QApplication::focusWidget(), EdtFiltro(p));
        ASSERT_EQ(rowTexts(ListaCC(p)).size(), 6u);
        const struct {
            const char* digitado;  // what the filter holds after the person's keys
            std::vector<std::string> lista;
        } passos[] = {
            {"ele", {"Manutenção Elétrica", "ELÉTRICA PREDIAL"}},  // any word, accents and case aside
            {"elet", {"Manutenção Elétrica", "ELÉTRICA PREDIAL"}},
            {"eli", {"Élite"}},
            {"manu", {"Manutenção Elétrica", "Oficina - manutenção"}},
            {"31", {"ELÉTRICA PREDIAL", "Oficina - manutenção"}},  // the code's beginning
            {"tura", {}},                                           // not a word's beginning
            {"", {"Manutenção Elétrica", "Almoxarifado Central", "Pintura", "ELÉTRICA PREDIAL",
                  "Oficina - manutenção", "Élite"}},
        };
        for (const auto& passo : passos) {
            SCOPED_TRACE(passo.digitado);
            while (!EdtFiltro(p)->text().isEmpty()) {
                maos.key(Qt::Key_Backspace, QString(), 250);
                maos.settle();
            }
            maos.type(QString::fromUtf8(passo.digitado));
            EXPECT_EQ(rowTexts(ListaCC(p)), passo.lista);
        }
        // Enter with two left does nothing; with one left it selects that one.
        maos.type(QStringLiteral("31"));
        maos.enter();
        ASSERT_TRUE(p.isVisible());
        EXPECT_TRUE(DMDados->cdsBaixa->isNull("CC_CODIGO"));
        maos.type(QStringLiteral("0"));
        maos.enter();
        EXPECT_EQ(DMDados->cdsBaixa->asString("CC_CODIGO"), "310");
    });
    EXPECT_EQ(painel, "ELÉTRICA PREDIAL");
    EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 3);
}

TEST_F(Seletor, AScannedCodeSelectsItsCostCentreWhereverTheFocusIs)
{
    const std::string painel = noSeletor([&](TFormSelecionaCC& p) {
        maos.type(QStringLiteral("pin"));
        maos.tap(ListaCC(p));  // below the one entry left: the list takes the focus, nothing is picked
        ASSERT_EQ(QApplication::focusWidget(), ListaCC(p));
        maos.scan(QStringLiteral("203"));
        EXPECT_EQ(EdtFiltro(p)->text(), QStringLiteral("203")) << "the scan takes the filter's place";
    });
    EXPECT_EQ(painel, "Pintura");
    EXPECT_EQ(DMDados->cdsBaixa->asString("CC_CODIGO"), "203");
}

TEST_F(Seletor, ADoubleTapOnAnEntrySelectsIt)
{
    const std::string painel = noSeletor([&](TFormSelecionaCC& p) {
        maos.type(QStringLiteral("oficina"));
        ASSERT_EQ(ListaCC(p)->count(), 1);
        // The narrowed list: the only row shown is the fifth of the table.
        QWidget* vista = ListaCC(p)->viewport();
        const QPoint centro = ListaCC(p)->visualRect(ListaCC(p)->model()->index(0, 0)).center();
        maos.tapAt(vista, centro);
        EXPECT_TRUE(p.isVisible()) << "one tap picks, it does not select";
        maos.tapAt(vista, centro, 150);
    });
    EXPECT_EQ(painel, "Oficina - manutenção");
    EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 4);
}

// What accessibility tools are told while it lives, as a tool that listens would hear it.
class OuvinteAcessivel {
public:
    struct Evento {
        QObject* objeto;
        QAccessible::Event tipo;
        int filho;
    };
    OuvinteAcessivel()
    {
        eventos().clear();
        anterior_ = QAccessible::installUpdateHandler(&OuvinteAcessivel::ouvir);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    }
    ~OuvinteAcessivel()
    {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        QAccessible::installUpdateHandler(anterior_);
    }
    // The events about `objeto` of the kinds that tell where the current row is.
    std::vector<std::pair<QAccessible::Event, int>> de(QObject* objeto) const
    {
        std::vector<std::pair<QAccessible::Event, int>> r;
        for (const Evento& e : eventos())
            if (e.objeto == objeto && (e.tipo == QAccessible::Focus || e.tipo == QAccessible::SelectionAdd
                                       || e.tipo == QAccessible::SelectionRemove || e.tipo == QAccessible::Selection))
                r.emplace_back(e.tipo, e.filho);
        return r;
    }
    void esquecer() { eventos().clear(); }

private:
    static std::vector<Evento>& eventos()
    {
        static std::vector<Evento> e;
        return e;
    }
    static void ouvir(QAccessibleEvent* e) { eventos().push_back({e->object(), e->type(), e->child()}); }
    QAccessible::UpdateHandler anterior_;
};

// Row by row, what a tool reads of the list: each row's name, and which rows are marked.
struct Linhas {
    std::vector<std::string> nomes;
    std::vector<int> selecionadas, focadas;
};
Linhas lerLinhas(QAccessibleInterface* lista)
{
    Linhas r;
    for (int i = 0; i < lista->childCount(); ++i) {
        QAccessibleInterface* linha = lista->child(i);
        if (!linha) {
            ADD_FAILURE() << "no item for row " << i;
            continue;
        }
        EXPECT_EQ(linha->role(), QAccessible::ListItem);
        EXPECT_EQ(linha->parent(), lista);
        EXPECT_EQ(lista->indexOfChild(linha), i);
        EXPECT_TRUE(linha->state().selectable && linha->state().focusable);
        r.nomes.push_back(linha->text(QAccessible::Name).toStdString());
        if (linha->state().selected) r.selecionadas.push_back(i);
        if (linha->state().focused) r.focadas.push_back(i);
    }
    return r;
}

} // namespace

// Screen readers and GUI test tools see the picker's rows as they see those of Qt's own lists:
// one item per row shown, named by its text, the current one selected and focused; a key that
// moves the current row moves the mark and tells them so.
TEST_F(Seletor, AccessibilityToolsSeeTheRowsAndTheCurrentOne)
{
    noSeletor([&](TFormSelecionaCC& p) {
        OuvinteAcessivel ouvinte;
        QAccessibleInterface* lista = QAccessible::queryAccessibleInterface(ListaCC(p));
        ASSERT_NE(lista, nullptr);
        EXPECT_EQ(lista->role(), QAccessible::List);
        EXPECT_EQ(lista->childCount(), 6);
        Linhas linhas = lerLinhas(lista);
        EXPECT_EQ(linhas.nomes, rowTexts(ListaCC(p)));
        EXPECT_TRUE(linhas.selecionadas.empty());
        EXPECT_EQ(lista->child(6), nullptr);

        maos.key(Qt::Key_Down, QString(), 250);  // the filter keeps the keyboard, the list moves
        maos.settle();
        ASSERT_EQ(ListaCC(p)->currentRow(), 0);
        maos.key(Qt::Key_Down, QString(), 250);
        maos.settle();
        ASSERT_EQ(ListaCC(p)->currentRow(), 1);
        linhas = lerLinhas(lista);
        EXPECT_EQ(linhas.selecionadas, std::vector<int>{1});
        EXPECT_EQ(linhas.focadas, std::vector<int>{1});
        EXPECT_EQ(lista->child(1)->text(QAccessible::Name), "Almoxarifado Central");
        using P = std::pair<QAccessible::Event, int>;
        EXPECT_EQ(ouvinte.de(ListaCC(p)), (std::vector<P>{{QAccessible::SelectionAdd, 0},
                                                          {QAccessible::SelectionAdd, 1},
                                                          {QAccessible::SelectionRemove, 0}}));

        // A tap gives the list the keyboard: the row it picks is where the focus is.
        ouvinte.esquecer();
        tapRow(ListaCC(p), 3);
        ASSERT_EQ(ListaCC(p)->currentRow(), 3);
        const auto eventos = ouvinte.de(ListaCC(p));
        EXPECT_NE(std::find(eventos.begin(), eventos.end(), P{QAccessible::Focus, 3}), eventos.end());
        EXPECT_EQ(lista->focusChild(), lista->child(3));

        // The filter narrows what the tools see.
        maos.tap(EdtFiltro(p));
        maos.type(QStringLiteral("ele"));
        EXPECT_EQ(lista->childCount(), 2);
        EXPECT_EQ(lerLinhas(lista).nomes, (std::vector<std::string>{"Manutenção Elétrica", "ELÉTRICA PREDIAL"}));
        EXPECT_EQ(lerLinhas(lista).selecionadas, std::vector<int>{1}) << "the picked row stays the current one";
    });
}
