// The data module and the four operations that talk to the stock server.

#include "server/uDMDados.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "platform/messages.h"

TDMDados* DMDados = nullptr;

const char* const kDiarioIndisponivel = "Esta baixa não será registrada no histórico do coletor.";
const char* const kBaixaIncerta =
    "A baixa pode ter sido gravada no servidor.\r\nConfira o saldo antes de repetir a baixa!";

namespace {

const char* const kProduto = "result[0].fields.";
const char* const kItens = "result[0].fields.FItems[";

std::vector<plat::FieldDef> camposCentroCusto()
{
    return {{"CC_CODIGO", plat::FieldType::Text, 30}, {"CC_DESCRICAO", plat::FieldType::Text, 200}};
}

std::vector<plat::FieldDef> camposBaixa()
{
    return {{"CC_CODIGO", plat::FieldType::Text, 30}, {"QUANTIDADE", plat::FieldType::Double, 0}};
}

std::string lerTexto(const RespostaJson* resposta, const std::string& caminho)
{
    return JsonTexto(ProcurarCaminhoEstrito(resposta, caminho));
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
    CodigoFilial = TextoParaInteiro(LerConfig("Filial"));
    CentroCustoEstoque = LerConfig("CC_ESTOQUE");
}

std::unique_ptr<TProduto> TDMDados::BuscaProduto(const std::string& codigo)
{
    const auto resposta = ChamarServidor("TSMColetorEstoque/BuscaProduto",
                                         {CodigoFilial, RemoverSeparadorB(codigo), CentroCustoEstoque});
    const RespostaJson* r = resposta.get();
    // The product's fields found once; each value is then a member of them. Where one is not
    // plainly there, the walk of its whole path decides, with the same result and error.
    const rapidjson::Value* campos = ProcurarCaminho(r, std::string_view(kProduto, std::strlen(kProduto) - 1));
    if (campos && !campos->IsObject())
        campos = nullptr;
    auto achar = [&](const char* nome) -> const rapidjson::Value* {
        if (!campos)
            return ProcurarCaminho(r, std::string(kProduto) + nome);
        const auto m = campos->FindMember(nome);
        return m == campos->MemberEnd() ? nullptr : &m->value;
    };
    auto valor = [&](const char* nome) -> const rapidjson::Value& {
        if (const rapidjson::Value* v = achar(nome))
            return *v;
        return ProcurarCaminhoEstrito(r, std::string(kProduto) + nome);
    };

    auto produto = std::make_unique<TProduto>();
    produto->Unidade = JsonTexto(valor("PRO_UND_CODIGO"));
    produto->Resumo = JsonTexto(valor("PRS_RESUMO"));
    produto->CodigoBarras = JsonTexto(valor("PRS_BARRA"));
    produto->Codigo = JsonTexto(valor("PRS_COD_MPSCC"));
    produto->Saldo = JsonDouble(valor("AUX_SALDO"));
    // Servers that do not send the policy leave it empty: such products are never "J".
    const rapidjson::Value* politica = achar("PRO_POLITICA");
    if (politica && !politica->IsNull())
        produto->Politica = JsonTexto(*politica);
    return produto;
}

void TDMDados::BuscarCentroCustos()
{
    // Emptied before the call, so a failed call leaves no stale list and the screen asks again.
    while (!cdsCentroCusto->isEmpty())
        cdsCentroCusto->deleteRow();

    const auto resposta = ChamarServidor("TSMColetorEstoque/BuscarCentroCustos", {CodigoFilial});
    const RespostaJson* r = resposta.get();
    const int32_t n = JsonInteiro(ProcurarCaminhoEstrito(r, "result[0].fields.FCount"));
    // The list found once; each row's fields and values are then reached directly. Where a row
    // does not plainly hold them, the walk by the path's text from the list (same result, same
    // error naming where it stopped) decides, as a walk from the root would.
    std::string caminho = kItens;
    const std::size_t prefixo = caminho.size();
    const std::size_t lista = prefixo - 1;  // "result[0].fields.FItems"
    const rapidjson::Value* itens = ProcurarCaminho(r, std::string_view(caminho).substr(0, lista));
    const bool emLista = itens && itens->IsArray();
    const int colunas[] = {cdsCentroCusto->fieldIndex("CC_CODIGO"), cdsCentroCusto->fieldIndex("CC_DESCRICAO")};
    plat::FieldValue linha[2];
    auto ler = [&](int32_t i, const rapidjson::Value* campos, std::string_view nome) {
        if (campos) {
            const auto m = campos->FindMember(
                rapidjson::Value(rapidjson::StringRef(nome.data(), static_cast<rapidjson::SizeType>(nome.size()))));
            if (m != campos->MemberEnd())
                return JsonTexto(m->value);
        }
        caminho.resize(prefixo);
        caminho += std::to_string(i);
        caminho += "].fields";
        const std::size_t ateCampos = caminho.size();
        const rapidjson::Value* achados =
            itens ? ProcurarCaminho(itens, std::string_view(caminho).substr(lista)) : nullptr;
        caminho += '.';
        caminho.append(nome);
        if (achados)
            return JsonTexto(ProcurarCaminhoEstrito(*achados, caminho, ateCampos));
        return JsonTexto(itens ? ProcurarCaminhoEstrito(*itens, caminho, lista) : ProcurarCaminhoEstrito(r, caminho));
    };
    // Bound controls hear once, when the list is in, not for every row and field.
    cdsCentroCusto->beginBulk();
    try {
        // Room for the rows the list really holds, whatever count the answer claims.
        if (emLista)
            cdsCentroCusto->reserveRows(static_cast<int>(std::min<int64_t>(n, itens->Size())));
        for (int32_t i = 0; i < n; ++i) {
            // The row's "fields" object when it is plainly there.
            const rapidjson::Value* campos = nullptr;
            if (emLista && static_cast<rapidjson::SizeType>(i) < itens->Size()) {
                const rapidjson::Value& item = (*itens)[static_cast<rapidjson::SizeType>(i)];
                if (item.IsObject()) {
                    const auto f = item.FindMember("fields");
                    if (f != item.MemberEnd() && f->value.IsObject())
                        campos = &f->value;
                }
            }
            // A half-read row is not a cost centre: it is stored only once both fields are read,
            // and the rows stored before it stay. A row that breaks leaves the table as a row
            // begun and dropped does, so bound controls hear of the list all the same.
            try {
                linha[0] = ler(i, campos, "CC_CODIGO");
                linha[1] = ler(i, campos, "CC_DESCRICAO");
            } catch (...) {
                cdsCentroCusto->append();
                cdsCentroCusto->cancel();
                throw;
            }
            if (colunas[0] == 0 && colunas[1] == 1) {
                cdsCentroCusto->appendRow(linha);
            } else {  // a table laid out otherwise: field by field, by name
                cdsCentroCusto->append();
                try {
                    cdsCentroCusto->setValue("CC_CODIGO", std::move(linha[0]));
                    cdsCentroCusto->setValue("CC_DESCRICAO", std::move(linha[1]));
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
    const auto resposta = ChamarServidor("TSMColetorEstoque/GetSaldo", {CodigoFilial, codigo, op, CentroCustoEstoque});
    const double saldo = JsonDouble(ProcurarCaminhoEstrito(resposta.get(), "result[0]"));
    saldoConsultado_ = SaldoConsultado{codigo, op, saldo};
    return saldo;
}

std::string TDMDados::GravaBaixa(double quantidade, const std::string& destino)
{
    BaixaIncerta = false;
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
        if (Produto->Politica != "J")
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
    e.servidor = LerConfig("URLServer");
    int64_t id = 0;
    try {
        if (DiarioBaixas* diario = Diario()) id = diario->registrar(std::move(e));
    } catch (const std::exception&) {
        id = 0;
    }
    if (id == 0) plat::showMessage(kDiarioIndisponivel);

    const auto resposta = ChamarServidor("TSMColetorEstoque/GravaBaixa",
                                         {CodigoFilial, quantidade, codigo, destino, NumeroOP, std::string("0"),
                                          CentroCustoEstoque});

    Desfecho desfecho = Desfecho::Incerta;
    std::string texto;
    switch (EtapaUltimaChamada()) {
    case EtapaChamada::NaoEnviada:
        desfecho = Desfecho::NaoEnviada;
        break;
    case EtapaChamada::EnviadaSemResposta:
        break;
    case EtapaChamada::Respondida:
        // Only a text answer tells what the server did; an answer without one is no answer.
        if (const rapidjson::Value* v = ProcurarCaminho(resposta.get(), "result[0]");
            v && (v->IsString() || v->IsNumber() || v->IsBool())) {
            texto = JsonTexto(*v);
            desfecho = texto == "OK" ? Desfecho::Gravada : Desfecho::Recusada;
        }
        break;
    }
    if (id != 0) {
        try {
            Diario()->concluir(id, desfecho, desfecho == Desfecho::Recusada ? texto : std::string());
        } catch (const std::exception&) {
            plat::showMessage(kDiarioIndisponivel);
        }
    }
    BaixaIncerta = desfecho == Desfecho::Incerta;
    return lerTexto(resposta.get(), "result[0]");
}

bool TDMDados::TemBaixaIncerta(const std::string& codigo)
{
    // Asked before the question: a journal that cannot be read stays silent here, and the
    // write-off that follows says so.
    if (!diario_) {
        std::error_code ec;
        if (!std::filesystem::exists(CaminhoDiario(), ec)) return false;
    }
    try {
        DiarioBaixas* diario = Diario();
        return diario && diario->temIncerta(codigo);
    } catch (const std::exception&) {
        return false;
    }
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
