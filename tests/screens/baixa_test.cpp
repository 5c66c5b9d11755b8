// The stock write-off screen and the cost-centre picker, driven with taps and keys against the
// fake stock server; message boxes are real and answered as they show.

#include "screen_controls.h"
#include "screen_support.h"
#include "support/write_off_setup.h"

#include "common/uProduto.h"
#include "platform/blocking_call.h"
#include "platform/messages.h"
#include "platform/widgets/application.h"
#include "platform/widgets/heldinput.h"
#include "platform/widgets/dbcontrols.h"
#include "platform/widgets/messageboxes.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmSelecionaCC.h"
#include "server/uDMDados.h"
#include "support/boxes.h"
#include "support/fake_stock_server.h"
#include "support/sounds.h"

#include <QPointer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace testsupport;

namespace {

// The handler builds its question from this prefix, the quantity as it stands in the field, and
// then a carriage return with "Produto : " and the product's summary. A change in the prefix
// breaks every test that compares whole questions.
const std::string kPergunta = "Confirma Baixa de Estoque de ";

// Tells whether a screen was asked to close (its showing then ends once the event is handled).
class CloseSpy : public QObject {
public:
    // The screen is the spy's parent and deletes it, so no test has to. The flag therefore lives
    // no longer than the screen does.
    explicit CloseSpy(QWidget* w) : QObject(w) { w->installEventFilter(this); }
    bool closed = false;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        // Qt sends this event when a close is requested, before the window is gone, so the flag
        // can be read while the handler that asked for it is still on the stack.
        if (e->type() == QEvent::Close) closed = true;
        // Returning false lets the event go on to the screen. Returning true would swallow the
        // close and the screen would stay open.
        return false;
    }
};

// Fixture shared by both suites. It holds the fake server and the data module, and its helpers
// nest as the screens do: abrir() shows the write-off screen, and inside it noSeletor() or
// escolher() opens the picker on top.
class BaixaTest : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = writeOffDataModule(server);
        // The screen fetches this list when it opens, not here, so a test may still replace it
        // before calling abrir(). The order matters: "Pintura" comes last and is therefore what
        // the panel shows before anything is chosen.
        server.setCostCentres({{"20", "Manutenção"}, {"21", "Elétrica"}, {"22", "Pintura"}});
        plat::setBlockingCallEndHook(plat::dropQueuedPointerInput);
    }
    void TearDown() override
    {
        // Some tests install hooks that capture their own local variables. Putting the standard
        // one back here keeps such a hook from being called after those locals are gone.
        plat::setBlockingCallEndHook(plat::dropQueuedPointerInput);  // as the program has it
        dm.reset();
        ScreenTest::TearDown();
    }

    // Opens the write-off screen as the lookup screen does and runs `acao` while it shows; a
    // screen the action leaves open is closed afterwards.
    plat::ModalResult abrir(const std::function<void(TFormBaixa&)>& acao)
    {
        // The spy is attached before the action runs, so a close asked for anywhere in the action
        // is noticed. The value returned is the modal result with which the showing ended.
        const plat::ModalResult r = whileShown<TFormBaixa>([&](TFormBaixa& f) {
            fechou = &(new CloseSpy(&f))->closed;
            acao(f);
        });
        // The flag belongs to a spy owned by the screen, so the pointer is cleared as soon as the
        // showing is over. From then on fechada() answers false instead of reading freed memory.
        fechou = nullptr;
        return r;
    }

    // Taps the destination panel and runs `acao` on the picker while it shows.
    void noSeletor(TFormBaixa& f, const std::function<void(TFormSelecionaCC&)>& acao)
    {
        // The first callable opens the picker and the second works on it. The tap returns only
        // after the picker has closed, because the picker is modal, so the action has to be handed
        // over beforehand.
        whileShown<TFormSelecionaCC>([&] { tap(PnCentroCusto(f)); }, acao);
        // The operator's next tap lands on the write-off screen active again.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
    }

    // Picks the entry of the list by a tap and leaves the picker with "Selecionar".
    void escolher(TFormBaixa& f, int linha)
    {
        // The row counts from zero in the order the server sent: with the fixture's list, 0 gives
        // code "20", 1 gives "21" and 2 gives "22".
        noSeletor(f, [&](TFormSelecionaCC& p) {
            tapRow(ListaCC(p), linha);
            tap(BtnSelecionar(p));
        });
    }

    // The keys pass through the field's own filter, so the text may differ from what was typed.
    // The number reaches the QUANTIDADE column only when the focus leaves the field, which a
    // following Tab or a tap on another control brings about.
    void digitarQuantidade(TFormBaixa& f, const char* teclas)
    {
        tap(EditQuantidade(f));  // selects the whole text: typing replaces it
        QTest::keyClicks(EditQuantidade(f), teclas);
    }

    // Looked up through DMDados on each call, because some tests replace the data module halfway.
    // A reference kept from before such a change would point into the old module.
    plat::MemTable& baixa() { return *DMDados->cdsBaixa; }
    // While the action of abrir() runs: whether the write-off screen has closed itself.
    bool fechada() const { return fechou && *fechou; }
    // Null outside abrir(), which fechada() treats as "not closed".
    bool* fechou = nullptr;

    // Declared before the data module, so it is destroyed after it: members go in reverse order.
    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
};

// Adds nothing to the fixture. It exists so that the tests of the write-off screen and those of
// the picker are reported as separate suites.
class FormBaixa : public BaixaTest {};
class FormSelecionaCC : public BaixaTest {};

} // namespace

// --- The write-off screen ---------------------------------------------------------------------------

TEST_F(FormBaixa, LayoutTabOrderAndWhatItShowsAtCreation)
{
    abrir([&](TFormBaixa& f) {
        EXPECT_EQ(f.objectName(), "FormBaixa");
        EXPECT_EQ(f.windowTitle(), "Baixar Estoque");
        EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
        expectFillsWorkArea(&f);

        EXPECT_EQ(pnTopo(f)->geometry(), QRect(0, 0, 240, 26));
        EXPECT_EQ(BtnVoltar(f)->focusPolicy(), Qt::ClickFocus);
        EXPECT_EQ(Label1(f)->pos(), QPoint(0, 35));
        EXPECT_EQ(Label1(f)->text(), "Nr OP:");
        EXPECT_EQ(EdtOP(f)->geometry(), QRect(40, 28, 80, 23));
        // 32767 is the default of QLineEdit, so this value shows that no limit was set on the
        // field.
        EXPECT_EQ(EdtOP(f)->maxLength(), 32767) << "no length limit";
        EXPECT_EQ(BtnLimpar(f)->geometry(), QRect(128, 27, 75, 25));
        EXPECT_EQ(BtnLimpar(f)->text(), "Limpar");
        EXPECT_EQ(Label2(f)->pos(), QPoint(0, 56));
        EXPECT_EQ(Label2(f)->text(), "Centro de Custo Destino");
        EXPECT_EQ(PnCentroCusto(f)->geometry(), QRect(1, 71, 223, 26));
        // Without a focus policy a tap on the panel leaves the focus where it was, so opening the
        // picker does not by itself make the operator leave the field being edited.
        EXPECT_EQ(PnCentroCusto(f)->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(DBText1(f)->parentWidget(), PnCentroCusto(f));
        EXPECT_EQ(DBText1(f)->pos(), QPoint(4, 3));
        EXPECT_EQ(DBText1(f)->font().family(), "Arial");
        EXPECT_EQ(DBText1(f)->font().pixelSize(), 12);
        EXPECT_TRUE(DBText1(f)->font().bold());
        // Below the panel's edge (at 93 in the old layout its text touched the panel).
        EXPECT_EQ(Label4(f)->pos(), QPoint(0, 97));
        EXPECT_EQ(Label4(f)->text(), "Produto:");
        EXPECT_EQ(lbProduto(f)->pos(), QPoint(0, 114));
        EXPECT_EQ(Label3(f)->pos(), QPoint(0, 136));
        EXPECT_EQ(Label3(f)->text(), "Quantidade:");
        EXPECT_EQ(EditQuantidade(f)->geometry(), QRect(0, 152, 224, 23));
        // The button spans the full width of 240 and ends at 272 + 48 = 320, the bottom edge of
        // the layout.
        EXPECT_EQ(btnBaixar(f)->geometry(), QRect(0, 272, 240, 48));
        EXPECT_EQ(btnBaixar(f)->text(), "Baixar");
        for (QLabel* l : {Label1(f), Label2(f), Label4(f), lbProduto(f), Label3(f), static_cast<QLabel*>(DBText1(f))})
            EXPECT_EQ(l->size(), l->sizeHint()) << l->objectName().toStdString() << " is sized to its text";

        // The panel and "Voltar" are not in this list: one takes no focus and the other takes it
        // by click alone. Order counts as well as membership, since the vectors are compared
        // element by element.
        EXPECT_EQ(tabStops(&f), (std::vector<QWidget*>{EdtOP(f), BtnLimpar(f), EditQuantidade(f), btnBaixar(f)}));
        EXPECT_EQ(QApplication::focusWidget(), EdtOP(f)) << "the first tab stop has the focus";

        // Data sources by name, on the data module's tables.
        EXPECT_EQ(f.findChild<plat::DataSource*>("dsCentroCusto")->dataset(), DMDados->cdsCentroCusto);
        EXPECT_EQ(f.findChild<plat::DataSource*>("dsBaixa")->dataset(), DMDados->cdsBaixa);
        EXPECT_EQ(f.dsBaixa, f.findChild<plat::DataSource*>("dsBaixa"));

        // The cost centres were fetched; the last one received is current and shown.
        EXPECT_EQ(server.count(FakeMethod::BuscarCentroCustos), 1u);
        EXPECT_EQ(DBText1(f)->text(), "Pintura");
        EXPECT_EQ(EdtOP(f)->text(), "778");
        EXPECT_EQ(lbProduto(f)->text(), "Parafuso sextavado");
        EXPECT_EQ(EditQuantidade(f)->text(), "1");
        // The row stays in the Insert state for as long as the screen is used. The handler reads
        // its values from there and nothing posts it.
        EXPECT_EQ(baixa().state(), plat::MemTable::State::Insert);
        // The panel shows "Pintura", yet the write-off has no destination. What the panel shows is
        // the current row of the cost-centre table; what gets sent is CC_CODIGO, which stays null
        // until the operator picks an entry.
        EXPECT_TRUE(baixa().isNull("CC_CODIGO"));

        // The tab key never lands on "Voltar", but a tap closes the screen.
        QTest::keyClick(EdtOP(f), Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), btnBaixar(f));
        tap(BtnVoltar(f));
    });
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(FormBaixa, ANewOpeningKeepsDestinationAndOpAndStartsTheQuantityAtOne)
{
    abrir([&](TFormBaixa& f) {
        escolher(f, 1);
        digitarQuantidade(f, "5");
        // Leaving the field stores the 5 in the row. Without this step the next opening would find
        // 1 there anyway, and the test would not prove that the quantity is reset.
        QTest::keyClick(EditQuantidade(f), Qt::Key_Tab);
        EXPECT_EQ(baixa().asFloat("QUANTIDADE"), 5);
        EdtOP(f)->setText("999");  // typed, then left with "Voltar": lost
        tap(BtnVoltar(f));
    });
    abrir([&](TFormBaixa& f) {
        EXPECT_EQ(server.count(FakeMethod::BuscarCentroCustos), 1u) << "fetched once per run";
        // The typed "999" was only in the edit field. The number is copied to the data module once
        // the question is answered with Yes, so leaving by "Voltar" brings back the stored "778".
        EXPECT_EQ(EdtOP(f)->text(), "778");
        EXPECT_EQ(EditQuantidade(f)->text(), "1");
        EXPECT_EQ(baixa().asString("CC_CODIGO"), "21");
        EXPECT_EQ(DBText1(f)->text(), "Elétrica");
        // Opening again must not pile up rows: one write-off row remains, with the old destination
        // and a fresh quantity.
        EXPECT_EQ(baixa().rowCount(), 1);

        // "Limpar" empties the OP for good.
        tap(BtnLimpar(f));
        EXPECT_EQ(EdtOP(f)->text(), "");
        EXPECT_EQ(DMDados->NumeroOP, "");
        tap(BtnVoltar(f));
    });
    // A third opening is needed because the emptied field alone would not show that the stored
    // number went too.
    abrir([&](TFormBaixa& f) { EXPECT_EQ(EdtOP(f)->text(), ""); });
}

// A whole write-off under each regional setting: picker, quantity, question, request, balance.
class FormBaixaRegional : public FormBaixa, public ::testing::WithParamInterface<char> {};

TEST_P(FormBaixaRegional, AWriteOffAsksSendsLowersTheBalanceAndCloses)
{
    const char decimal = GetParam();
    // The thousands separator is set to the other character, so the two never coincide.
    setRegional(decimal, decimal == ',' ? '.' : ',');
    const std::string dois5 = decimal == ',' ? "2,5" : "2.5";

    // Every box request as the code made it (before the box turns CR into a line break).
    BoxRecorder pedidos{BoxRecorder::PassOn{}};
    BoxAnswerer boxes;
    QString legendaNaPergunta;
    bool habilitadoNaPergunta = false;
    QString legendaNaChamada;
    bool habilitadoNaChamada = true;
    // Null until the screen is up. The hook also runs after the cost-centre fetch made while the
    // screen is being created, when there is no button to look at yet.
    TFormBaixa* tela = nullptr;
    // The hook runs when a server call ends but before the handler has put the button back, so it
    // catches the caption and state in force during the call. Each call overwrites the last
    // values, and the recording of the write-off is the final one.
    plat::setBlockingCallEndHook([&] {
        if (tela) {
            legendaNaChamada = btnBaixar(*tela)->text();
            habilitadoNaChamada = btnBaixar(*tela)->isEnabled();
        }
        // Setting a hook replaces the previous one, so the standard dropping of queued taps has to
        // be repeated here.
        plat::dropQueuedPointerInput();
    });
    boxes.thenDo(
        [&](QMessageBox*) {
            legendaNaPergunta = btnBaixar(*tela)->text();
            habilitadoNaPergunta = btnBaixar(*tela)->isEnabled();
        },
        "&Yes");

    const plat::ModalResult r = abrir([&](TFormBaixa& f) {
        tela = &f;
        escolher(f, 1);
        EXPECT_EQ(DBText1(f)->text(), "Elétrica");
        // With a point as separator, the asterisk key is turned into that point, so "2*5" gives
        // "2.5". With a comma the asterisk is ignored, so the comma itself is typed.
        digitarQuantidade(f, decimal == '.' ? "2*5" : "2,5");
        EXPECT_EQ(EditQuantidade(f)->text().toStdString(), dois5);
        EdtOP(f)->setText(" 45 ");
        tap(btnBaixar(f));
        EXPECT_TRUE(fechada()) << "closed after the server's OK";
    });
    // A successful write-off also ends the showing with Cancel. Success has to be judged by the
    // request and the balance, not by this result.
    EXPECT_EQ(r, plat::ModalResult::Cancel);

    ASSERT_EQ(pedidos.requests().size(), 1u);
    EXPECT_EQ(pedidos.requests()[0].kind, plat::BoxKind::Question);
    EXPECT_EQ(pedidos.requests()[0].text, kPergunta + dois5 + "\rProduto : Parafuso sextavado");
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].caption, "Information");
    EXPECT_EQ(boxes.seen()[0].text, kPergunta + dois5 + "\nProduto : Parafuso sextavado");
    EXPECT_EQ(legendaNaPergunta, "Baixar");
    EXPECT_TRUE(habilitadoNaPergunta);
    EXPECT_EQ(legendaNaChamada, "Processando");
    EXPECT_FALSE(habilitadoNaChamada);

    ASSERT_EQ(server.count(FakeMethod::GravaBaixa), 1u);
    // The quantity travels as the text of the current regional setting, "2,5" or "2.5", and the OP
    // keeps its blanks. The cost-centre code is at index 3, which other tests read on its own.
    EXPECT_EQ(server.lastRequest(FakeMethod::GravaBaixa)->args,
              (std::vector<std::string>{"3", dois5, "P1", "21", " 45 ", "0", "10"}));
    EXPECT_EQ(server.count(FakeMethod::GetSaldo), 0u);
    EXPECT_EQ(DMDados->NumeroOP, " 45 ") << "stored as typed";
    // The local balance is lowered by the handler itself, 10 - 2.5 = 7.5, without asking the
    // server for a new one.
    EXPECT_DOUBLE_EQ(DMDados->Produto->Saldo, 7.5);
}

INSTANTIATE_TEST_SUITE_P(FormBaixa, FormBaixaRegional, ::testing::Values(',', '.'),
                         [](const auto& caso) { return caso.param == ',' ? std::string("Virgula") : std::string("Ponto"); });

// Each case fails at one step or passes them all, which pins the order: question, quantity,
// destination, OP for policy J, balance, then the recording. Cases with two faults at once, such
// as no quantity and no destination, show which check comes first.
TEST_F(FormBaixa, EachCheckInOrderWithItsMessageAndFocus)
{
    // Where a refusal leaves the operator: in the quantity field, in the OP field, or in the
    // picker opened for them. Nenhum means that the focus is not moved, or that the screen closes.
    enum class Foco { Quantidade, OP, Seletor, Nenhum };
    struct Caso {
        const char* nome;
        // Decimal quantities use a comma, so the table relies on a comma being the decimal
        // separator. With a point, "10,5" would become "105" and the expected question would no
        // longer match.
        const char* quantidade;  // typed; "" empties the field
        bool comDestino = true;
        // Compared with case: "J" together with an OP makes the server's balance count, while "j"
        // is treated like any other policy. That is why 20 against a local balance of 10 is
        // refused although the server has 50.
        const char* politica = "";
        const char* op = "";
        // The balance held by the data module. For policy J with an OP it is not checked: in
        // "servidor decide" it is 1 and the quantity 2, but the server answers 2, so the write-off
        // goes through.
        double saldoLocal = 10;
        double saldoServidor = 0;
        const char* respostaServidor = "OK";
        std::string mensagem;  // "" for none
        Foco foco = Foco::Nenhum;
        int getSaldo = 0;
        int gravaBaixa = 0;
        // The local balance after the case, old balance minus quantity: 1 - 2 = -1 when the server
        // decides, 10 - (-2) = 12 for a negative quantity, and still 10 after any refusal.
        double saldoDepois = 10;
        bool fecha = false;
    } casos[] = {
        {.nome = "sem quantidade", .quantidade = "", .op = "1", .mensagem = "Digite a quantidade!",
         .foco = Foco::Quantidade},
        {.nome = "sem quantidade nem destino", .quantidade = "", .comDestino = false, .op = "1",
         .mensagem = "Digite a quantidade!", .foco = Foco::Quantidade},
        {.nome = "sem destino", .quantidade = "2", .comDestino = false, .op = "1",
         .mensagem = "Escolha o Centro de Custo!", .foco = Foco::Seletor},
        {.nome = "J sem OP", .quantidade = "2", .politica = "J", .op = " \t ", .saldoServidor = 50,
         .mensagem = "OP é obrigatoria para Itens com politica por Projeto!", .foco = Foco::OP},
        {.nome = "J sem OP, saldo local curto", .quantidade = "20", .politica = "J", .saldoServidor = 50,
         .mensagem = "OP é obrigatoria para Itens com politica por Projeto!", .foco = Foco::OP},
        {.nome = "saldo local curto", .quantidade = "10,5", .mensagem = "Saldo Insuficiente", .foco = Foco::Quantidade},
        {.nome = "J com OP, servidor curto", .quantidade = "2", .politica = "J", .op = "77", .saldoServidor = 1,
         .mensagem = "Saldo Insuficiente", .foco = Foco::Quantidade, .getSaldo = 1},
        {.nome = "J com OP, servidor decide", .quantidade = "2", .politica = "J", .op = "77", .saldoLocal = 1,
         .saldoServidor = 2, .getSaldo = 1, .gravaBaixa = 1, .saldoDepois = -1, .fecha = true},
        {.nome = "politica j minuscula", .quantidade = "20", .politica = "j", .op = "77", .saldoServidor = 50,
         .mensagem = "Saldo Insuficiente", .foco = Foco::Quantidade},
        {.nome = "tudo o saldo", .quantidade = "10", .gravaBaixa = 1, .saldoDepois = 0, .fecha = true},
        {.nome = "quantidade zero", .quantidade = "0", .gravaBaixa = 1, .fecha = true},
        {.nome = "quantidade negativa", .quantidade = "-2", .gravaBaixa = 1, .saldoDepois = 12, .fecha = true},
        {.nome = "resposta minuscula", .quantidade = "2", .respostaServidor = "ok", .mensagem = "Erro no Processo: ok",
         .gravaBaixa = 1},
        {.nome = "resposta com branco", .quantidade = "2", .respostaServidor = "OK ",
         .mensagem = "Erro no Processo: OK ", .gravaBaixa = 1},
        {.nome = "resposta do servidor", .quantidade = "2", .respostaServidor = "Centro de custo bloqueado",
         .mensagem = "Erro no Processo: Centro de custo bloqueado", .gravaBaixa = 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // A new data module for each case discards the destination, the OP and the lowered balance
        // of the case before. Without it, a case with no destination would inherit the one chosen
        // earlier.
        dm = CriarDMDados();
        DMDados->Produto = std::make_unique<TProduto>();
        DMDados->Produto->Codigo = "P1";
        DMDados->Produto->Resumo = "Parafuso";
        DMDados->Produto->Politica = c.politica;
        DMDados->Produto->Saldo = c.saldoLocal;
        server.setBalance(c.saldoServidor);
        server.setWriteOffAnswer(c.respostaServidor);
        // The server outlives the cases, so its log is emptied here; otherwise the counts below
        // would add up from case to case.
        server.clearRequests();

        BoxRecorder pedidos{BoxRecorder::PassOn{}};
        SoundRecorder sons;
        BoxAnswerer boxes;
        boxes.then("&Yes");
        bool seletorAbriu = false;
        // The picker opens only after the message is closed, still inside the handler that the tap
        // on "Baixar" started. What to do with it must therefore be arranged while the message is
        // showing.
        if (c.foco == Foco::Seletor) {
            boxes.thenDo(
                [&](QMessageBox*) {
                    whenModal<TFormSelecionaCC>([&](TFormSelecionaCC& p) {
                        seletorAbriu = true;
                        tap(BtnVoltar(p));
                    });
                },
                "&OK");
        }
        abrir([&](TFormBaixa& f) {
            if (c.comDestino) escolher(f, 0);
            EdtOP(f)->setText(c.op);
            tap(EditQuantidade(f));
            // The tap above selected the whole text, so typing replaces the initial "1" and a
            // single Delete empties the field.
            if (*c.quantidade)
                QTest::keyClicks(EditQuantidade(f), c.quantidade);
            else
                QTest::keyClick(EditQuantidade(f), Qt::Key_Delete);
            tap(btnBaixar(f));

            EXPECT_EQ(fechada(), c.fecha);
            // The caption and the enabled state come back on every path, refusals and successful
            // write-offs alike, even though the screen is about to close in the latter.
            EXPECT_EQ(btnBaixar(f)->text(), "Baixar");
            EXPECT_TRUE(btnBaixar(f)->isEnabled());
            // Even a refused write-off leaves the new OP stored. Only answering No to the question
            // keeps the old one.
            EXPECT_EQ(DMDados->NumeroOP, c.op) << "stored before the checks";
            if (c.foco == Foco::Quantidade) {
                EXPECT_EQ(f.focusWidget(), EditQuantidade(f));
                // The whole text is selected after a refusal, so the operator's next key starts a
                // new quantity instead of adding to the refused one.
                EXPECT_EQ(EditQuantidade(f)->selectedText(), EditQuantidade(f)->text());
            }
            if (c.foco == Foco::OP) {
                EXPECT_EQ(f.focusWidget(), EdtOP(f));
            }
            if (c.foco == Foco::Nenhum && !c.fecha) {
                EXPECT_EQ(f.focusWidget(), btnBaixar(f));
            }
        });

        // The question comes before all the checks, so it is asked even with an empty quantity;
        // then nothing stands between the prefix and the carriage return.
        std::vector<std::string> esperadas{kPergunta + std::string(*c.quantidade ? c.quantidade : "")
                                           + "\rProduto : Parafuso"};
        if (!c.mensagem.empty()) esperadas.push_back(c.mensagem);
        EXPECT_EQ(pedidos.texts(), esperadas);
        // Starts at 1 because request 0 is the question, which has another kind.
        for (size_t i = 1; i < pedidos.requests().size(); ++i)
            EXPECT_EQ(pedidos.requests()[i].kind, plat::BoxKind::Message);
        // A refusal is heard with its message, a recorded write-off by its own sound; the question
        // is not heard.
        std::vector<Som> sonsEsperados;
        if (!c.mensagem.empty()) sonsEsperados.push_back(Som::Aviso);
        if (c.fecha) sonsEsperados.push_back(Som::BaixaGravada);
        EXPECT_EQ(sons.sounds(), sonsEsperados);
        EXPECT_EQ(seletorAbriu, c.foco == Foco::Seletor);
        EXPECT_EQ(server.count(FakeMethod::GetSaldo), size_t(c.getSaldo));
        EXPECT_EQ(server.count(FakeMethod::GravaBaixa), size_t(c.gravaBaixa));
        if (c.getSaldo) {
            EXPECT_EQ(server.lastRequest(FakeMethod::GetSaldo)->args, (std::vector<std::string>{"3", "P1", c.op, "10"}));
        }
        EXPECT_DOUBLE_EQ(DMDados->Produto->Saldo, c.saldoDepois);
    }
}

TEST_F(FormBaixa, AfterChoosingTheDestinationASecondBaixarAsksAgain)
{
    BoxRecorder pedidos{BoxRecorder::PassOn{}};
    BoxAnswerer boxes;
    // The script follows the handler: Yes to the question, then OK to the missing-destination
    // message, with the picker's steps arranged in between.
    boxes.then("&Yes").thenDo(
        [&](QMessageBox*) {
            whenModal<TFormSelecionaCC>([&](TFormSelecionaCC& p) {
                tapRow(ListaCC(p), 2);
                tap(BtnSelecionar(p));
            });
        },
        "&OK");
    boxes.then("&Yes");
    abrir([&](TFormBaixa& f) {
        EXPECT_EQ(DBText1(f)->text(), "Pintura") << "the last cost centre received shows";
        tap(btnBaixar(f));
        EXPECT_FALSE(fechada());
        // Choosing the destination through the message does not resume the interrupted write-off.
        // The handler has ended, and the operator must tap "Baixar" and confirm again.
        EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
        tap(btnBaixar(f));
    });
    EXPECT_EQ(pedidos.texts(), (std::vector<std::string>{kPergunta + "1\rProduto : Parafuso sextavado",
                                                         "Escolha o Centro de Custo!",
                                                         kPergunta + "1\rProduto : Parafuso sextavado"}));
    ASSERT_EQ(server.count(FakeMethod::GravaBaixa), 1u);
    EXPECT_EQ(server.lastRequest(FakeMethod::GravaBaixa)->args[3], "22");
}

TEST_F(FormBaixa, AnsweringNoChangesNothing)
{
    for (const char* resposta : {"&No", "key:Escape"}) {
        SCOPED_TRACE(resposta);
        BoxAnswerer boxes;
        QString legenda;
        abrir([&](TFormBaixa& f) {
            // Installed after the screen is up, because creating it fetches the cost centres,
            // which is a server call of its own. The second round opens with this hook still in
            // place and passes, since the list is already there.
            plat::setBlockingCallEndHook([] { ADD_FAILURE() << "no server call after No"; });
            escolher(f, 0);
            EdtOP(f)->setText("555");
            boxes.thenDo([&](QMessageBox*) { legenda = btnBaixar(f)->text(); }, resposta);
            tap(btnBaixar(f));
            EXPECT_FALSE(fechada());
            EXPECT_EQ(btnBaixar(f)->text(), "Baixar");
            EXPECT_TRUE(btnBaixar(f)->isEnabled());
            EXPECT_EQ(boxes.seen().size(), 1u) << "no other box";
        });
        EXPECT_EQ(legenda, "Baixar");
        // The typed "555" is not stored: the handler copies the OP only after a Yes.
        EXPECT_EQ(DMDados->NumeroOP, "778");
        EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
        EXPECT_DOUBLE_EQ(DMDados->Produto->Saldo, 10);
    }
    // Enter takes the default button, Yes.
    plat::setBlockingCallEndHook(plat::dropQueuedPointerInput);
    BoxAnswerer boxes;
    boxes.then("key:Return");
    // No picker is needed here, as the destination chosen in the loop is kept from one opening to
    // the next.
    abrir([&](TFormBaixa& f) { tap(btnBaixar(f)); });
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 1u);
}

TEST_F(FormBaixa, QuantityKeysUnderEachSeparator)
{
    struct {
        char decimal;
        const char* teclas;
        const char* texto;
    } casos[] = {
        {'.', "2*5", "2.5"}, {',', "2*5", "25"}, {',', "1,5", "1,5"}, {'.', "1,5", "15"}, {',', "3x-e+", "3-e+"},
    };
    abrir([&](TFormBaixa& f) {
        tap(EditQuantidade(f));
        for (const auto& c : casos) {
            // The separator changes while the screen is open, so the field must look it up at each
            // key and not remember the one it was created with.
            setRegional(c.decimal, c.decimal == ',' ? '.' : ',');
            // Characters outside the filter are dropped one by one and the rest is kept: "3x-e+"
            // loses only the x. Signs and the exponent letter pass, so the filter alone does not
            // guarantee a valid number.
            QTest::keyClicks(EditQuantidade(f), c.teclas);  // over the selected text
            EXPECT_EQ(EditQuantidade(f)->text().toStdString(), c.texto) << c.decimal << " " << c.teclas;
            // Escape also selects the restored text, which is what lets the next case type over it
            // without another tap.
            QTest::keyClick(EditQuantidade(f), Qt::Key_Escape);
            EXPECT_EQ(EditQuantidade(f)->text(), "1") << "Escape puts back the stored quantity";
            EXPECT_EQ(EditQuantidade(f)->selectedText(), "1");
        }
        // Entering the field by tap or by tab selects its whole text.
        setRegional(',', '.');
        baixa().setValue("QUANTIDADE", 12.25);
        // The focus has to leave first: the selection is made on entering the field, and a tap
        // while already in it would not count as an entry.
        tap(EdtOP(f));
        tap(EditQuantidade(f));
        EXPECT_EQ(EditQuantidade(f)->selectedText(), "12,25");
        tap(EdtOP(f));
        QTest::keyClick(EdtOP(f), Qt::Key_Tab);
        QTest::keyClick(BtnLimpar(f), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), EditQuantidade(f));
        EXPECT_EQ(EditQuantidade(f)->selectedText(), "12,25");
    });
}

TEST_F(FormBaixa, QuantityTextThatIsNoNumberIsRefused)
{
    BoxRecorder pedidos{BoxRecorder::PassOn{}};
    BoxAnswerer boxes;
    abrir([&](TFormBaixa& f) {
        // With a destination chosen, the quantity is the only thing that can stop this write-off.
        escolher(f, 0);
        digitarQuantidade(f, "1,2,3");
        // A tap on "Baixar" moves the focus first: the refusal, and no question.
        tap(btnBaixar(f));
        QApplication::processEvents();
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.seen()[0].caption, plat::applicationTitle());
        // Only the first line is compared, because the box may say more below it. Without a line
        // break, find() gives npos and the whole text is taken.
        EXPECT_EQ(boxes.seen()[0].text.substr(0, boxes.seen()[0].text.find('\n')), "\"1,2,3\" is not a valid float.");
        EXPECT_EQ(baixa().asFloat("QUANTIDADE"), 1);
        // The refused text keeps the focus in the field, so the tap never becomes a click on
        // "Baixar" and the handler does not start.
        EXPECT_EQ(f.focusWidget(), EditQuantidade(f));

        // A lone minus sign too; the field keeps the old quantity.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
        EditQuantidade(f)->selectAll();
        QTest::keyClicks(EditQuantidade(f), "-");
        QTest::keyClick(EditQuantidade(f), Qt::Key_Tab);
        QApplication::processEvents();
        ASSERT_EQ(boxes.seen().size(), 2u);
        EXPECT_EQ(boxes.seen()[1].text.substr(0, boxes.seen()[1].text.find('\n')), "\"-\" is not a valid float.");
        EXPECT_EQ(baixa().asFloat("QUANTIDADE"), 1);
        // Puts the valid "1" back, so that closing the screen does not raise the refusal once
        // more.
        QTest::keyClick(EditQuantidade(f), Qt::Key_Escape);
    });
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
    for (const auto& r : pedidos.requests()) EXPECT_NE(r.kind, plat::BoxKind::Question);
}

TEST_F(FormBaixa, AServerErrorEndsTheHandlerAndRestoresTheButton)
{
    // A well-formed reply whose result list is empty: the call itself succeeds, but reading its
    // first element fails, which is the error looked for below.
    server.setRawJson(FakeMethod::GravaBaixa, "{\"result\":[]}");
    BoxAnswerer boxes;
    // Three boxes in order: the question, the error, and the notice about the balance. The button
    // captions differ, "OK" without a mnemonic on the error and "&OK" on the notice.
    boxes.then("&Yes").then("OK").then("&OK");
    abrir([&](TFormBaixa& f) {
        escolher(f, 0);
        tap(btnBaixar(f));
        EXPECT_FALSE(fechada());
        EXPECT_EQ(btnBaixar(f)->text(), "Baixar");
        EXPECT_TRUE(btnBaixar(f)->isEnabled());
    });
    ASSERT_EQ(boxes.seen().size(), 3u);
    EXPECT_EQ(boxes.seen()[1].icon, QMessageBox::Critical);
    EXPECT_NE(boxes.seen()[1].text.find("result[0]"), std::string::npos) << boxes.seen()[1].text;
    // The request went out and no answer tells what the server did: said after the error box.
    EXPECT_NE(boxes.seen()[2].text.find("Confira o saldo"), std::string::npos) << boxes.seen()[2].text;
    // Without an answer the local balance stays as it was, since lowering it follows only on the
    // server's "OK".
    EXPECT_DOUBLE_EQ(DMDados->Produto->Saldo, 10);
}

TEST_F(FormBaixa, ACostCentreListThatFailsAtCreationIsShownAndTheRestIsSkipped)
{
    // The reply holds a row that lacks FCount, and the error text names the missing member.
    server.setRawJson(FakeMethod::BuscarCentroCustos, "{\"result\":[{\"fields\":{}}]}");
    BoxAnswerer boxes;
    boxes.then("OK");
    abrir([&](TFormBaixa& f) {
        // The box has already been seen when the action starts, which places the error in the
        // creation of the screen. The screen still opens, only unfilled.
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_NE(boxes.seen()[0].text.find("FCount"), std::string::npos);
        EXPECT_EQ(EdtOP(f)->text(), "");
        EXPECT_EQ(lbProduto(f)->text(), "");
        EXPECT_TRUE(baixa().isEmpty()) << "no write-off row";
        EXPECT_EQ(DBText1(f)->text(), "");
        tap(BtnVoltar(f));
    });
    // Fetched again at the next opening.
    server.clearRaw(FakeMethod::BuscarCentroCustos);
    abrir([&](TFormBaixa& f) {
        // A failed fetch does not count as done. The first call and this one make two, whereas
        // after a success the list would not be requested again.
        EXPECT_EQ(server.count(FakeMethod::BuscarCentroCustos), 2u);
        EXPECT_EQ(DBText1(f)->text(), "Pintura");
        EXPECT_EQ(EditQuantidade(f)->text(), "1");
    });
}

// --- The cost-centre picker -------------------------------------------------------------------------

TEST_F(FormSelecionaCC, LayoutAndTheListInTheServersOrder)
{
    // Neither the codes nor the names are in sorted order, so a picker that sorted by either one
    // would fail the comparison below.
    server.setCostCentres({{"9", "Zeta"}, {"1", "Alfa"}, {"5", "Meio"}});
    abrir([&](TFormBaixa& f) {
        noSeletor(f, [&](TFormSelecionaCC& p) {
            EXPECT_EQ(p.objectName(), "FormSelecionaCC");
            EXPECT_EQ(p.windowTitle(), "Selecionar Centro Custo");
            EXPECT_TRUE(p.windowFlags() & Qt::WindowStaysOnTopHint);
            expectFillsWorkArea(&p);
            EXPECT_EQ(pnTopo(p)->geometry(), QRect(0, 0, 240, 26));
            EXPECT_EQ(BtnSelecionar(p)->geometry(), QRect(0, 272, 240, 48));
            EXPECT_EQ(BtnSelecionar(p)->text(), "Selecionar");
            EXPECT_EQ(EdtFiltro(p)->geometry(), QRect(0, 26, 240, 24));
            EXPECT_EQ(ListaCC(p)->geometry(), QRect(0, 50, 240, 222));
            EXPECT_EQ(p.findChild<plat::DataSource*>("dsCC")->dataset(), DMDados->cdsCentroCusto);
            EXPECT_EQ(tabStops(&p), (std::vector<QWidget*>{EdtFiltro(p), ListaCC(p)}));
            EXPECT_EQ(QApplication::focusWidget(), EdtFiltro(p)) << "typing narrows the list at once";
            EXPECT_EQ(rowTexts(ListaCC(p)), (std::vector<std::string>{"Zeta", "Alfa", "Meio"}));
            // The table behind the list does have a current row, its last. The highlight follows
            // the code in the write-off row instead, and that is still null.
            EXPECT_EQ(ListaCC(p)->currentRow(), -1) << "nothing highlighted at the first opening";
            EXPECT_FALSE(ListaCC(p)->hasSelection());
            tap(BtnVoltar(p));
        });
        EXPECT_EQ(QApplication::activeModalWidget(), &f) << "only the picker closed";
    });
}

TEST_F(FormSelecionaCC, PickAndSelecionarShowsTheChoiceAndTheNextOpeningHighlightsIt)
{
    BoxAnswerer boxes;
    boxes.then("&Yes");
    abrir([&](TFormBaixa& f) {
        noSeletor(f, [&](TFormSelecionaCC& p) {
            tapRow(ListaCC(p), 0);
            // The tap writes the code at once, but the table's current row, which the panel
            // displays, moves only with "Selecionar".
            EXPECT_EQ(baixa().asString("CC_CODIGO"), "20") << "written at once";
            EXPECT_EQ(DBText1(f)->text(), "Pintura") << "not yet selected";
            tap(BtnSelecionar(p));
        });
        EXPECT_EQ(DBText1(f)->text(), "Manutenção");
        EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 0);
        EXPECT_EQ(baixa().state(), plat::MemTable::State::Insert) << "the write-off row is never posted";
        noSeletor(f, [&](TFormSelecionaCC& p) {
            EXPECT_EQ(ListaCC(p)->currentRow(), 0);
            EXPECT_TRUE(ListaCC(p)->isRowSelected(0));
            // The arrow keys pick too.
            QTest::keyClick(ListaCC(p), Qt::Key_Down);
            // From the highlighted row 0, two presses reach row 2, whose code is "22". Each move
            // of the highlight writes its code just as a tap does.
            QTest::keyClick(ListaCC(p), Qt::Key_Down);
            EXPECT_EQ(baixa().asString("CC_CODIGO"), "22");
            tap(BtnSelecionar(p));
        });
        EXPECT_EQ(DBText1(f)->text(), "Pintura");
        tap(btnBaixar(f));
    });
    ASSERT_EQ(server.count(FakeMethod::GravaBaixa), 1u);
    EXPECT_EQ(server.lastRequest(FakeMethod::GravaBaixa)->args[3], "22");
}

TEST_F(FormSelecionaCC, VoltarKeepsThePickedCodeButNotThePanel)
{
    BoxAnswerer boxes;
    boxes.then("&Yes");
    abrir([&](TFormBaixa& f) {
        noSeletor(f, [&](TFormSelecionaCC& p) {
            tapRow(ListaCC(p), 1);
            tap(BtnVoltar(p));
        });
        EXPECT_EQ(baixa().asString("CC_CODIGO"), "21");
        EXPECT_EQ(DBText1(f)->text(), "Pintura") << "the panel shows what it showed before";
        // The current row is still 2, "Pintura", while the write-off row holds "21". The request
        // below follows the write-off row, not the panel.
        EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 2);
        tap(btnBaixar(f));
    });
    ASSERT_EQ(server.count(FakeMethod::GravaBaixa), 1u);
    EXPECT_EQ(server.lastRequest(FakeMethod::GravaBaixa)->args[3], "21");
}

TEST_F(FormSelecionaCC, SelecionarWithoutAPickChangesNothing)
{
    BoxRecorder pedidos{BoxRecorder::PassOn{}};
    BoxAnswerer boxes;
    boxes.then("&Yes").then("&OK");
    abrir([&](TFormBaixa& f) {
        noSeletor(f, [&](TFormSelecionaCC& p) { tap(BtnSelecionar(p)); });
        EXPECT_TRUE(baixa().isNull("CC_CODIGO"));
        EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 2);
        EXPECT_EQ(DBText1(f)->text(), "Pintura");
        // Arranged before the tap, because the tap runs through the question, the message and the
        // picker before it returns.
        whenModal<TFormSelecionaCC>([](TFormSelecionaCC& p) { tap(BtnVoltar(p)); });
        tap(btnBaixar(f));
    });
    EXPECT_EQ(pedidos.texts().back(), "Escolha o Centro de Custo!");
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
}

TEST_F(FormSelecionaCC, AnEmptyListOffersNothing)
{
    server.setCostCentres({});
    abrir([&](TFormBaixa& f) {
        noSeletor(f, [&](TFormSelecionaCC& p) {
            EXPECT_EQ(ListaCC(p)->count(), 0);
            // Moving in an empty list must not write a code, and "Selecionar" must then close the
            // picker without a choice.
            QTest::keyClick(ListaCC(p), Qt::Key_Down);
            tap(BtnSelecionar(p));
        });
        EXPECT_TRUE(baixa().isNull("CC_CODIGO"));
        EXPECT_EQ(DBText1(f)->text(), "");
    });
    EXPECT_EQ(server.count(FakeMethod::BuscarCentroCustos), 1u);
}

TEST_F(FormSelecionaCC, TwoCostCentresWithTheSameCodeSelectTheFirst)
{
    server.setCostCentres({{"20", "Manutenção"}, {"30", "Pintura A"}, {"30", "Pintura B"}});
    abrir([&](TFormBaixa& f) {
        // Rows 2 and 1 share the code "30". Only the code is stored, so finding it again gives the
        // first match, row 1, whichever of the two was tapped.
        for (int linha : {2, 1}) {
            noSeletor(f, [&](TFormSelecionaCC& p) {
                tapRow(ListaCC(p), linha);
                EXPECT_EQ(ListaCC(p)->currentRow(), linha) << "the picked entry stays highlighted";
                tap(BtnSelecionar(p));
            });
            EXPECT_EQ(DMDados->cdsCentroCusto->currentRow(), 1);
            EXPECT_EQ(DBText1(f)->text(), "Pintura A");
        }
        noSeletor(f, [&](TFormSelecionaCC& p) {
            // Once the picker is reopened, the highlight is worked out from the code and lands on
            // row 1. The tapped row is remembered only while the picker stays open.
            EXPECT_EQ(ListaCC(p)->currentRow(), 1);
            tap(BtnVoltar(p));
        });
    });
}

// --- Taps made while a server call blocks -----------------------------------------------------------

// Records the keys that reach a control, and what the write-off handler was doing then.
class KeyRecorder : public QObject {
public:
    explicit KeyRecorder(std::function<std::string()> estado) : estado_(std::move(estado))
    {
        // A filter on the application sees the events of all objects in the GUI thread, so it
        // follows the focus wherever it goes without being attached to each control.
        qApp->installEventFilter(this);
    }
    ~KeyRecorder() override { qApp->removeEventFilter(this); }
    std::string teclas;
    std::vector<std::string> estados;

protected:
    bool eventFilter(QObject* alvo, QEvent* e) override
    {
        // A key sent to the window is seen there first and again at the control that receives it.
        // Counting only the focused control records each key once.
        if (e->type() == QEvent::KeyPress && alvo == QApplication::focusWidget()) {
            teclas += static_cast<QKeyEvent*>(e)->text().toStdString();
            estados.push_back(estado_());
        }
        return false;
    }

private:
    std::function<std::string()> estado_;
};

// The write-off's answer is held back by the server; meanwhile another thread queues a tap on
// "Baixar" and two keys for the window, as the window system does while the GUI thread waits.
// Without the waiting of server calls the queued tap is replayed on the button enabled again: a
// second write-off. With it the tap is dropped, and the keys reach the focused control in order
// once the handler has ended, never in the middle of it.
TEST_F(FormBaixa, TapsQueuedDuringTheCallAreDroppedKeysStillArrive)
{
    for (const bool comGancho : {true, false}) {
        SCOPED_TRACE(comGancho ? "with the waiting" : "without the waiting");
        // The call returns the runner that was in force, which is kept so that the end of the
        // round can put it back.
        const plat::BlockingCallRunner executor =
            plat::setBlockingCallRunner(comGancho ? plat::BlockingCallRunner(plat::runWhilePainting) : nullptr);
        dm = CriarDMDados();
        DMDados->Produto = std::make_unique<TProduto>();
        DMDados->Produto->Codigo = "P1";
        DMDados->Produto->Resumo = "Parafuso";
        // Large enough for two write-offs of 1, so that in the round without the waiting the
        // second one is not stopped by the balance check.
        DMDados->Produto->Saldo = 100;
        DMDados->NumeroOP = "778";
        server.clearRequests();
        server.setDelay(FakeMethod::GravaBaixa, 700);
        plat::setBlockingCallEndHook(comGancho ? std::function<void()>(plat::dropQueuedPointerInput)
                                               : std::function<void()>());
        BoxAnswerer boxes;
        // The second Yes is there for the round without the waiting, where the replayed tap asks
        // the question again.
        boxes.then("&Yes").then("&Yes");

        TFormBaixa* tela = nullptr;
        KeyRecorder teclas([&] {
            if (!tela) return std::string("no screen");
            return btnBaixar(*tela)->text().toStdString() + (btnBaixar(*tela)->isEnabled() ? " enabled" : " disabled");
        });
        abrir([&](TFormBaixa& f) {
            tela = &f;
            // The code is set directly, so that no picker opens and the only taps are those under
            // study.
            baixa().setValue("CC_CODIGO", "21");
            QWindow* janela = f.windowHandle();
            ASSERT_NE(janela, nullptr);
            // The tap goes to the button it landed on; the keys to the window, which hands them to
            // whatever has the focus when they are handled.
            const QPointF ponto = btnBaixar(f)->rect().center();
            const QPointF global = btnBaixar(f)->mapToGlobal(ponto);
            // The events are made here, on the GUI thread, and allocated with new because
            // postEvent takes ownership of them. Afterwards nobody here may delete or reuse them.
            std::vector<std::pair<QObject*, QEvent*>> eventos{
                {btnBaixar(f), new QMouseEvent(QEvent::MouseButtonPress, ponto, global, Qt::LeftButton, Qt::LeftButton,
                                              Qt::NoModifier)},
                {btnBaixar(f), new QMouseEvent(QEvent::MouseButtonRelease, ponto, global, Qt::LeftButton, Qt::NoButton,
                                              Qt::NoModifier)},
                {janela, new QKeyEvent(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, "1")},
                {janela, new QKeyEvent(QEvent::KeyRelease, Qt::Key_1, Qt::NoModifier, "1")},
                {janela, new QKeyEvent(QEvent::KeyPress, Qt::Key_2, Qt::NoModifier, "2")},
                {janela, new QKeyEvent(QEvent::KeyRelease, Qt::Key_2, Qt::NoModifier, "2")},
            };
            // The input goes in while the write-off is at the server.
            bool duranteAGravacao = false;
            // A second thread is needed because the GUI thread is held by the tap below. It waits
            // until the server has the request, for 20 seconds at most, so a write-off that never
            // arrives fails the test instead of hanging it.
            std::thread entrada([&] {
                const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (server.count(FakeMethod::GravaBaixa) == 0 && std::chrono::steady_clock::now() < limite)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                duranteAGravacao = server.count(FakeMethod::GravaBaixa) > 0;
                for (auto [alvo, e] : eventos) QCoreApplication::postEvent(alvo, e);
            });
            tap(btnBaixar(f));
            // The join comes before the flag is read: the thread writes it without a lock, and
            // only the join makes the value visible here without a race.
            entrada.join();
            EXPECT_TRUE(duranteAGravacao) << "the write-off never reached the server";
        });
        // Cleared before the remaining events are handled, so the recorder answers "no screen" for
        // a late key instead of reaching for a button that may be gone.
        tela = nullptr;
        QApplication::processEvents();

        // The round without the waiting must show the second write-off. It proves that the queued
        // tap really would get through, and so that the other round tests something.
        EXPECT_EQ(server.count(FakeMethod::GravaBaixa), comGancho ? 1u : 2u);
        if (comGancho) {
            EXPECT_EQ(boxes.seen().size(), 1u) << "one question, one write-off";
            EXPECT_EQ(teclas.teclas, "12") << "the keys arrive, in order";
            for (const std::string& e : teclas.estados)
                EXPECT_EQ(e, "Baixar enabled") << "a key arrived while the write-off was still running";
            EXPECT_DOUBLE_EQ(DMDados->Produto->Saldo, 99);
        }
        // Restored in each round, so the next one starts from the runner the program had and later
        // tests are not affected.
        plat::setBlockingCallRunner(executor);
    }
    server.setDelay(FakeMethod::GravaBaixa, 0);
}

