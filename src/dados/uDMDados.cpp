// The data module and the four operations that talk to the stock server.

#include "dados/uDMDados.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "platform/messages.h"
#include "base/stock_protocol.h"
#include "platform/uuid.h"
#include "common/uFuncoes_config.h"
#include "common/uFuncoes_json.h"
#include "common/uFuncoes_rest.h"
#include "common/uProduto.h"

TDMDados* DMDados = nullptr;

const char* const kDiarioIndisponivel = "Esta baixa não será registrada no histórico do coletor.";
const char* const kBaixaIncerta =
    "A baixa pode ter sido gravada no servidor.\r\nConfira o saldo antes de repetir a baixa!";

const char* const kBaixaIncertaVaiSozinha =
    "A baixa pode ter sido gravada no servidor.\r\nO coletor vai enviá-la de novo sozinho, sem gravar duas "
    "vezes.\r\nNão repita esta baixa!";

const char* const kPerguntaFila = "A baixa não foi enviada.\r\nEnviar sozinha quando a conexão voltar?";
const char* const kFilaIndisponivel =
    "A baixa não pode ficar na fila: o histórico do coletor não pode ser gravado.\r\nFaça a baixa de novo quando "
    "a conexão voltar.";

namespace {

namespace pj = protocol::json;

// "result[0]", and "result[0].fields." before each member of a record.
const std::string kResultado = std::string(pj::result) + "[0]";
const std::string kCampos = kResultado + "." + pj::fields + ".";

std::vector<plat::FieldDef> camposCentroCusto()
{
    return {{"CC_CODIGO", plat::FieldType::Text, 30}, {"CC_DESCRICAO", plat::FieldType::Text, 200}};
}

std::vector<plat::FieldDef> camposBaixa()
{
    return {{"CC_CODIGO", plat::FieldType::Text, 30}, {"QUANTIDADE", plat::FieldType::Double, 0}};
}

// The code that identifies the current product to the server; none after a failed lookup.
std::string codigoAtual(const TDMDados& dm)
{
    return dm.Produto ? dm.Produto->Codigo : std::string();
}

} // namespace

TDMDados::TDMDados(QObject* owner) : QObject(owner)
{
    setObjectName(QStringLiteral("DMDados"));
    // The components of the description; DataModuleCreate opens them empty.
    cdsCentroCusto = new plat::MemTable(QStringLiteral("cdsCentroCusto"), camposCentroCusto(), this);
    cdsBaixa = new plat::MemTable(QStringLiteral("cdsBaixa"), camposBaixa(), this);
}

TDMDados::~TDMDados()
{
    if (DMDados == this)
        DMDados = nullptr;
}

void TDMDados::DataModuleCreate()
{
    Produto = std::make_unique<TProduto>();
    cdsCentroCusto->createTable(camposCentroCusto());
    cdsBaixa->createTable(camposBaixa());
    CodigoFilial = TextoParaInteiro(LerConfig(kChaveFilial));
    CentroCustoEstoque = LerConfig(kChaveCCEstoque);
}

std::unique_ptr<TProduto> TDMDados::BuscaProduto(const std::string& codigo)
{
    const auto resposta = ChamarServidor(protocol::qualified(protocol::kBuscaProduto),
                                         {CodigoFilial, RemoverSeparadorB(codigo), CentroCustoEstoque});
    const RespostaJson* r = resposta.get();
    // The product's fields found once; each value is then a member of them. Where one is not
    // plainly there, the walk of its whole path decides, with the same result and error.
    const rapidjson::Value* campos = ProcurarCaminho(r, std::string_view(kCampos).substr(0, kCampos.size() - 1));
    if (campos && !campos->IsObject())
        campos = nullptr;
    auto achar = [&](const char* nome) -> const rapidjson::Value* {
        if (!campos)
            return ProcurarCaminho(r, kCampos + nome);
        const auto m = campos->FindMember(nome);
        return m == campos->MemberEnd() ? nullptr : &m->value;
    };
    auto valor = [&](const char* nome) -> const rapidjson::Value& {
        if (const rapidjson::Value* v = achar(nome))
            return *v;
        return ProcurarCaminhoEstrito(r, kCampos + nome);
    };

    auto produto = std::make_unique<TProduto>();
    produto->Unidade = JsonTexto(valor(pj::PRO_UND_CODIGO));
    produto->Resumo = JsonTexto(valor(pj::PRS_RESUMO));
    produto->CodigoBarras = JsonTexto(valor(pj::PRS_BARRA));
    produto->Codigo = JsonTexto(valor(pj::PRS_COD_MPSCC));
    produto->Saldo = JsonDouble(valor(pj::AUX_SALDO));
    // Servers that do not send the policy leave it empty: such products are never managed by project.
    const rapidjson::Value* politica = achar(pj::PRO_POLITICA);
    if (politica && !politica->IsNull())
        produto->Politica = JsonTexto(*politica);
    return produto;
}

void TDMDados::BuscarCentroCustos()
{
    // Emptied before the call, so a failed call leaves no stale list and the screen asks again.
    while (!cdsCentroCusto->isEmpty())
        cdsCentroCusto->deleteRow();

    // The rows are read as the parser meets them: plainly shaped ones never become a tree.
    static const FormaLista forma{pj::FItems, {pj::CC_CODIGO, pj::CC_DESCRICAO}};
    const auto resposta = ChamarServidor(protocol::qualified(protocol::kBuscarCentroCustos), {CodigoFilial}, forma);
    const RespostaJson* r = resposta.get();
    const int32_t n = JsonInteiro(ProcurarCaminhoEstrito(r, kCampos + pj::FCount));
    LeitorLista leitor(r, forma);
    const bool emOrdem =
        cdsCentroCusto->fieldIndex("CC_CODIGO") == 0 && cdsCentroCusto->fieldIndex("CC_DESCRICAO") == 1;
    // Bound controls hear once, when the list is in, not for every row and field.
    cdsCentroCusto->beginBulk();
    try {
        // Room for the rows the list really holds, whatever count the answer claims.
        const auto linhas = static_cast<std::size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(leitor.total())));
        cdsCentroCusto->reserveRows(static_cast<int>(linhas), leitor.bytesDeTexto(linhas));
        for (int32_t i = 0; i < n; ++i) {
            // A half-read row is not a cost centre: it is stored only once both fields are read,
            // and the rows stored before it stay. A row that breaks leaves the table as a row
            // begun and dropped does, so bound controls hear of the list all the same.
            std::span<const std::string_view> linha;
            try {
                linha = leitor.ler(static_cast<std::size_t>(i));
            } catch (...) {
                cdsCentroCusto->append();
                cdsCentroCusto->cancel();
                throw;
            }
            if (emOrdem) {
                cdsCentroCusto->appendRow(linha);
            } else {  // a table laid out otherwise: field by field, by name
                cdsCentroCusto->append();
                try {
                    cdsCentroCusto->setValue("CC_CODIGO", std::string(linha[0]));
                    cdsCentroCusto->setValue("CC_DESCRICAO", std::string(linha[1]));
                    cdsCentroCusto->post();
                } catch (...) {
                    cdsCentroCusto->cancel();
                    throw;
                }
            }
        }
    } catch (...) {
        cdsCentroCusto->endBulk();
        throw;
    }
    cdsCentroCusto->endBulk();
}

double TDMDados::GetSaldo()
{
    return GetSaldo(codigoAtual(*this), NumeroOP);
}

double TDMDados::GetSaldo(const std::string& codigo, const std::string& op)
{
    const auto resposta = ChamarServidor(protocol::qualified(protocol::kGetSaldo),
                                         {CodigoFilial, codigo, op, CentroCustoEstoque});
    const double saldo = JsonDouble(ProcurarCaminhoEstrito(resposta.get(), kResultado));
    saldoConsultado_ = SaldoConsultado{codigo, op, saldo};
    return saldo;
}

std::string TDMDados::GravaBaixa(double quantidade, const std::string& destino)
{
    BaixaIncerta = false;
    BaixaIncertaVaiSozinha = false;
    BaixaNaoEnviada.reset();
    const std::string codigo = codigoAtual(*this);

    // Written before the request goes out; a journal that fails is said once and the write-off
    // goes on without it.
    EntradaBaixa e;
    e.filial = CodigoFilial;
    e.produto = codigo;
    if (Produto) {
        e.descricao = Produto->Resumo;
        e.unidade = Produto->Unidade;
        e.politica = Produto->Politica;
        // The balance the write-off was checked against: the server's for a product managed by
        // project, the last lookup's for any other.
        if (!protocol::isProjectPolicy(Produto->Politica))
            e.saldoAntes = Produto->Saldo;
        else if (saldoConsultado_ && saldoConsultado_->codigo == codigo && saldoConsultado_->op == NumeroOP)
            e.saldoAntes = saldoConsultado_->saldo;
    }
    e.quantidade = quantidade;
    e.destino = destino;
    for (int i = 0; i < cdsCentroCusto->rowCount(); ++i) {
        if (cdsCentroCusto->stringAt(i, "CC_CODIGO") == destino) {
            e.destinoDescricao = cdsCentroCusto->stringAt(i, "CC_DESCRICAO");
            break;
        }
    }
    e.op = NumeroOP;
    e.ccEstoque = CentroCustoEstoque;
    e.servidor = LerConfig(kChaveUrlServidor);
    e.coletor = NomeColetor();
    e.identificador = plat::newUuidV7Text();
    e.comIdentificador = ServidorHonraIdentidades(e.servidor);
    const IdentidadeBaixa identidade{e.identificador, e.coletor};
    int64_t id = 0;
    try {
        if (DiarioBaixas* diario = Diario()) id = diario->registrar(std::move(e));
    } catch (const std::exception&) {
        id = 0;
    }
    if (id == 0) plat::showMessage(kDiarioIndisponivel);

    const ResultadoChamada r = Chamar({protocol::qualified(protocol::kGravaBaixa),
                                       {CodigoFilial, quantidade, codigo, destino, NumeroOP, std::string("0"),
                                        CentroCustoEstoque},
                                       nullptr, &identidade});
    const LeituraGravaBaixa lida = LerRespostaGravaBaixa(r.resposta.get());
    Desfecho desfecho = Desfecho::Incerta;
    if (r.etapa == EtapaChamada::NaoEnviada)
        desfecho = Desfecho::NaoEnviada;
    else if (r.respondida() && lida.texto)  // an answer without a text is no answer
        desfecho = lida.gravada() ? Desfecho::Gravada : Desfecho::Recusada;

    // The outcome goes into the journal before the connection warning: a collector that stops
    // while the box is up leaves it complete.
    bool diarioFalhou = false;
    if (id != 0) {
        try {
            // Whether the id went out is known only now: the announcement it depends on may have
            // changed since the entry was written (the queue hears the same servers).
            Diario()->concluir(id, desfecho, desfecho == Desfecho::Recusada ? *lida.texto : std::string(),
                               r.comIdentidade);
        } catch (const std::exception&) {
            diarioFalhou = true;
        }
    }
    if (!r.respondida()) AvisarSemConexao();
    if (diarioFalhou) plat::showMessage(kDiarioIndisponivel);
    BaixaIncerta = desfecho == Desfecho::Incerta;
    // The queue takes it again only from the journal, and only with the id it went out with.
    BaixaIncertaVaiSozinha = BaixaIncerta && id != 0 && !diarioFalhou && r.comIdentidade;
    if (desfecho == Desfecho::NaoEnviada) BaixaNaoEnviada = id;
    return lida.textoOuFalha();
}

bool TDMDados::TemBaixaIncerta(const std::string& codigo)
{
    // Asked before the question: a journal that cannot be read stays silent here, and the
    // write-off that follows says so.
    try {
        DiarioBaixas* diario = DiarioExistente();
        return diario && diario->temIncerta(codigo);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<EntradaBaixa> TDMDados::BaixaAguardando(const std::string& codigo)
{
    try {
        DiarioBaixas* diario = DiarioExistente();
        return diario ? diario->aguardando(codigo) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

DiarioBaixas* TDMDados::DiarioExistente()
{
    if (!diario_) {
        if (!DiarioExiste()) return nullptr;
    }
    return Diario();
}

DiarioBaixas* TDMDados::Diario()
{
    if (!diario_) {
        try {
            diario_ = DiarioBaixas::abrir(CaminhoDiario());
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return diario_.get();
}

std::unique_ptr<TDMDados> CriarDMDados(QObject* owner)
{
    auto dm = std::make_unique<TDMDados>(owner);
    DMDados = dm.get();
    // On an error the module goes again and takes the global with it (destructor).
    dm->DataModuleCreate();
    return dm;
}

std::string RemoverSeparadorB(std::string_view codigo)
{
    std::string resultado;
    resultado.reserve(codigo.size());
    std::size_t i = 0;
    while (i < codigo.size()) {
        if (i + 3 <= codigo.size() && codigo[i] == '-' && (codigo[i + 1] == 'B' || codigo[i + 1] == 'b')
            && codigo[i + 2] == '-') {
            i += 3;
            continue;
        }
        resultado += codigo[i++];
    }
    return resultado;
}
