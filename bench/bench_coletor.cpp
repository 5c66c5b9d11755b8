// Server-call benchmarks, each a ratio against a reference measured in the same run:
//  - product lookup: DMDados->BuscaProduto against a loopback server, versus libcurl fetching
//    the same URL from the same server and RapidJSON parsing the body, and versus the floor (a
//    blocking socket sending the same request bytes, in-place parse, the five members read);
//  - cost centres: DMDados->BuscarCentroCustos (chunked answer) versus RapidJSON parsing the
//    same body from memory, and versus libcurl + RapidJSON + the rows into a vector of two
//    strings, at 1 000, 10 000 and 100 000 rows;
//  - the peak resident memory of reading the 100 000-row list, above the memory at rest, against
//    the size of the answer's body (each in a process of its own, forked for it).
// The pairs run interleaved in rounds and the median of the rounds' ratios is reported with the
// smallest and largest, so a busy moment of a shared machine hits both sides of a ratio.
// Connection pattern on every side: a new TCP connection for each request, as the collector does
// (curl: CURLOPT_FORBID_REUSE, with a new easy handle per request, and again with one handle kept
// for all requests).
//
// Extra options: --rounds=N (default 9), --table=FILE (appends the ratio rows, tab-separated:
// measure, ours, reference, ratio, min, max, goal, met).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "median.h"
#include "common/uFuncoes_config.h"
#include "common/uFuncoes_json.h"
#include "common/uFuncoes_rest.h"
#include "common/uProduto.h"
#include "floor_client.h"
#include "base/http_url.h"
#include "loopback_server.h"
#include "platform/messages.h"
#include "base/stock_protocol.h"
#include "http/http.h"
#include "dados/uDMDados.h"

namespace {

namespace pj = protocol::json;

constexpr int32_t kFilial = 1;
const std::string kCentroEstoque = "10";
const std::string kCodigo = "1001";
const int kLinhas[] = {1000, 10000, 100000};
// Chunk size of the cost-centre answers.
constexpr std::size_t kPedaco = 8192;

std::unique_ptr<bench::LoopbackServer> servidor;
std::unique_ptr<TDMDados> dados;
std::atomic<int> avisos{0};  // connection warnings: a failed call spoils the measure
std::map<int, std::string> corpoCentros;

// About 150 bytes a row, as the stock server writes them: the answer's bytes, written out.
std::string centrosJson(int n)
{
    std::string itens;
    itens.reserve(static_cast<std::size_t>(n) * 160);
    char linha[256];
    for (int i = 0; i < n; ++i) {
        std::snprintf(linha, sizeof linha,
                      "%s{\"type\":\"centro_custo\",\"fields\":{\"CC_CODIGO\":\"%06d\","
                      "\"CC_DESCRICAO\":\"Centro de custo %06d - Manuten\\u00e7\\u00e3o da linha de "
                      "produ\\u00e7\\u00e3o\"}}",
                      i ? "," : "", 100000 + i, i);
        itens += linha;
    }
    return "{\"result\":[{\"type\":\"centros_custo\",\"fields\":{\"FCount\":" + std::to_string(n)
           + ",\"FItems\":[" + itens + "]}}]}";
}

std::string alvoCentros(int n)
{
    return "/" + protocol::methodPrefix() + protocol::kBuscarCentroCustos + "/" + std::to_string(n);
}

std::string urlProduto()
{
    return MontarUrl(servidor->baseUrl(), protocol::qualified(protocol::kBuscaProduto), {kFilial, kCodigo, kCentroEstoque});
}

std::size_t acumular(char* p, std::size_t s, std::size_t n, void* destino)
{
    static_cast<std::string*>(destino)->append(p, s * n);
    return s * n;
}

bool curlGet(CURL* h, const std::string& url, std::string& corpo)
{
    corpo.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, acumular);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &corpo);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return rc == CURLE_OK && status == 200;
}

// A new easy handle for each request, as the collector makes a new client for each call.
bool curlGet(const std::string& url, std::string& corpo)
{
    CURL* h = curl_easy_init();
    if (!h)
        return false;
    const bool ok = curlGet(h, url, corpo);
    curl_easy_cleanup(h);
    return ok;
}

// The afternoon's client for the cost-centre list: the body by libcurl, parsed by RapidJSON, the
// two fields of each row copied into a vector.
using LinhasCentro = std::vector<std::pair<std::string, std::string>>;

bool centrosRapid(const std::string& corpo, LinhasCentro& linhas)
{
    linhas.clear();
    rapidjson::Document d;
    d.Parse<rapidjson::kParseStopWhenDoneFlag>(corpo.data(), corpo.size());
    if (d.HasParseError() || !d.IsObject())
        return false;
    const rapidjson::Value& itens = d[pj::result][0][pj::fields][pj::FItems];
    linhas.reserve(itens.Size());
    for (const rapidjson::Value& item : itens.GetArray()) {
        const rapidjson::Value& f = item[pj::fields];
        const rapidjson::Value& codigo = f[pj::CC_CODIGO];
        const rapidjson::Value& descricao = f[pj::CC_DESCRICAO];
        linhas.emplace_back(std::string(codigo.GetString(), codigo.GetStringLength()),
                            std::string(descricao.GetString(), descricao.GetStringLength()));
    }
    return true;
}

bool produtoRapid(const std::string& corpo, TProduto& p)
{
    rapidjson::Document d;
    d.Parse<rapidjson::kParseStopWhenDoneFlag>(corpo.data(), corpo.size());
    if (d.HasParseError() || !d.IsObject())
        return false;
    const rapidjson::Value& f = d[pj::result][0][pj::fields];
    p.Unidade = f[pj::PRO_UND_CODIGO].GetString();
    p.Resumo = f[pj::PRS_RESUMO].GetString();
    p.CodigoBarras = f[pj::PRS_BARRA].GetString();
    p.Codigo = f[pj::PRS_COD_MPSCC].GetString();
    p.Saldo = f[pj::AUX_SALDO].GetDouble();
    return true;
}

// --- Benchmarks -----------------------------------------------------------------------------------

void consultaNossa(benchmark::State& state)
{
    DMDados->CodigoFilial = kFilial;  // the cost-centre runs change it
    const int antes = avisos;
    try {
        for (auto _ : state) {
            auto p = DMDados->BuscaProduto(kCodigo);
            benchmark::DoNotOptimize(p.get());
        }
        if (avisos != antes || DMDados->BuscaProduto(kCodigo)->Codigo != kCodigo)
            state.SkipWithError("lookup failed");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void consultaCurl(benchmark::State& state)
{
    const std::string url = urlProduto();
    std::string corpo;
    TProduto p;
    bool ok = true;
    for (auto _ : state) {
        ok = curlGet(url, corpo) && produtoRapid(corpo, p) && ok;
        benchmark::DoNotOptimize(p.Saldo);
    }
    if (!ok || p.Codigo != kCodigo)
        state.SkipWithError("curl lookup failed");
}

// One easy handle kept for all requests, still with a new connection each (FORBID_REUSE): the
// least a libcurl client does per request.
void consultaCurlUmHandle(benchmark::State& state)
{
    const std::string url = urlProduto();
    std::string corpo;
    TProduto p;
    bool ok = true;
    CURL* h = curl_easy_init();
    for (auto _ : state) {
        ok = curlGet(h, url, corpo) && produtoRapid(corpo, p) && ok;
        benchmark::DoNotOptimize(p.Saldo);
    }
    curl_easy_cleanup(h);
    if (!ok || p.Codigo != kCodigo)
        state.SkipWithError("curl lookup failed");
}

void consultaPiso(benchmark::State& state)
{
    const std::string pedido = http::requestBytes(*http::splitUrl(urlProduto()));
    std::string buffer;
    bench::FloorProduct p;
    bool ok = true;
    for (auto _ : state) {
        ok = bench::floorLookup(servidor->port(), pedido, buffer, p) && ok;
        benchmark::DoNotOptimize(p.saldo);
    }
    if (!ok || p.codigo != kCodigo)
        state.SkipWithError("floor lookup failed");
}

void centrosCurlVetor(benchmark::State& state, int n)
{
    const std::string url = servidor->baseUrl() + alvoCentros(n);
    std::string corpo;
    LinhasCentro linhas;
    bool ok = true;
    for (auto _ : state) {
        ok = curlGet(url, corpo) && centrosRapid(corpo, linhas) && ok;
        benchmark::DoNotOptimize(linhas.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    if (!ok || linhas.size() != static_cast<std::size_t>(n))
        state.SkipWithError("curl cost centres failed");
}

void centrosNossos(benchmark::State& state, int n)
{
    const int antes = avisos;
    DMDados->CodigoFilial = n;  // the loopback server answers n rows for branch n
    plat::MemTable* t = DMDados->cdsCentroCusto;
    const std::vector<plat::FieldDef> campos = t->fieldDefs();
    try {
        for (auto _ : state) {
            // The write-off screen asks only while the table is empty: start each call from there.
            state.PauseTiming();
            t->createTable(campos);
            state.ResumeTiming();
            DMDados->BuscarCentroCustos();
        }
        state.SetItemsProcessed(state.iterations() * n);
        if (avisos != antes || t->rowCount() != n)
            state.SkipWithError("BuscarCentroCustos failed");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void centrosParse(benchmark::State& state, int n)
{
    const std::string& corpo = corpoCentros.at(n);
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseStopWhenDoneFlag>(corpo.data(), corpo.size());
        benchmark::DoNotOptimize(d.IsObject());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Parts of BuscarCentroCustos, to see where its time goes (not ratios).
void centrosTroca(benchmark::State& state, int n)
{
    const std::string url = servidor->baseUrl() + alvoCentros(n);
    std::string corpo;
    for (auto _ : state)
        benchmark::DoNotOptimize(http::get(url, corpo));
    if (corpo != corpoCentros.at(n))
        state.SkipWithError("exchange failed");
}

void centrosLerCorpo(benchmark::State& state, int n)
{
    const std::string& corpo = corpoCentros.at(n);
    for (auto _ : state) {
        std::unique_ptr<RespostaJson> r;
        benchmark::DoNotOptimize(LerCorpoJson(corpo, r));
    }
}

// --- Peak memory -----------------------------------------------------------------------------------

long statusKb(const char* campo)
{
    std::ifstream f("/proc/self/status");
    std::string linha;
    const std::size_t n = std::strlen(campo);
    while (std::getline(f, linha))
        if (linha.compare(0, n, campo) == 0 && linha.size() > n && linha[n] == ':')
            return std::atol(linha.c_str() + n + 1);
    return -1;
}

// In a forked process of its own, so nothing measured before lingers in the heap: the resident
// memory at rest (empty table, free heap memory handed back), then the peak resident memory
// (VmHWM, reset at rest) of BuscarCentroCustos reading n rows. Returns the peak above rest in
// bytes, or -1; `depois` gets what stays above rest once the call is over (the table's rows).
double picoAcimaDoRepouso(int n, double& depois)
{
    int tubo[2];
    if (::pipe(tubo) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(tubo[0]);
        double acima[2] = {-1, -1};
        try {
            DMDados->CodigoFilial = n;
            DMDados->cdsCentroCusto->createTable(DMDados->cdsCentroCusto->fieldDefs());
            corpoCentros.clear();
            ::malloc_trim(0);
            const long repouso = statusKb("VmRSS");
            const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
            const bool zerado = fd >= 0 && ::write(fd, "5", 1) == 1;
            if (fd >= 0)
                ::close(fd);
            DMDados->BuscarCentroCustos();
            const long pico = statusKb("VmHWM");
            ::malloc_trim(0);
            const long fim = statusKb("VmRSS");
            if (zerado && DMDados->cdsCentroCusto->rowCount() == n && repouso > 0 && pico > 0) {
                acima[0] = (pico - repouso) * 1024.0;
                acima[1] = (fim - repouso) * 1024.0;
            }
        } catch (...) {
        }
        (void)!::write(tubo[1], acima, sizeof acima);
        ::_exit(0);
    }
    ::close(tubo[1]);
    double lido[2] = {-1, -1};
    if (pid < 0 || ::read(tubo[0], lido, sizeof lido) != sizeof lido)
        lido[0] = -1;
    const double acima = lido[0];
    depois = lido[1];
    ::close(tubo[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return acima;
}

// --- Results --------------------------------------------------------------------------------------

// Keeps seconds per iteration by benchmark name (the "#round" suffix dropped) and round.
class Coletor : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<int, double>> tempos;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            const std::string nome = r.run_name.function_name;
            const std::size_t h = nome.find('#');
            const int rodada = h == std::string::npos ? 0 : std::atoi(nome.c_str() + h + 1);
            tempos[nome.substr(0, h)][rodada] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};


std::string duracao(double s)
{
    char buf[64];
    if (s < 1e-3)
        std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    return buf;
}

struct Linha {
    std::string medida, nosso, referencia;
    double razao = 0;
    double meta = 0;  // 0: context, no goal
    double minimo = -1, maximo = -1;  // -1: not a ratio of pairs
};

std::vector<double> razoesDosPares(const std::map<int, double>& a, const std::map<int, double>& b)
{
    std::vector<double> v;
    for (const auto& [rodada, s] : a)
        if (auto o = b.find(rodada); o != b.end() && o->second > 0)
            v.push_back(s / o->second);
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    std::string tabela;
    int rodadas = 9;
    int m = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--table=", 8) == 0)
            tabela = argv[i] + 8;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rodadas = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[m++] = argv[i];
    }
    argc = m;
    benchmark::Initialize(&argc, argv);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    QTemporaryDir pasta;  // the settings folder of this run
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(pasta.path()));
    plat::setBoxPresenter([](const plat::BoxRequest& r) {
        ++avisos;
        std::fprintf(stderr, "box: %s\n", r.text.c_str());
        return plat::BoxButton::Ok;
    });

    servidor = std::make_unique<bench::LoopbackServer>();
    GravarConfig(kChaveUrlServidor, servidor->baseUrl());
    GravarConfig(kChaveFilial, std::to_string(kFilial));
    GravarConfig(kChaveCCEstoque, kCentroEstoque);
    dados = CriarDMDados();
    servidor->answer(urlProduto().substr(servidor->baseUrl().size()), bench::answerWithLength(bench::productJson(kCodigo, "250.5")));
    for (int n : kLinhas) {
        corpoCentros[n] = centrosJson(n);
        servidor->answer(alvoCentros(n), bench::answerChunked(corpoCentros[n], kPedaco));
    }
    std::printf("cost-centre bodies: %zu, %zu and %zu bytes\n", corpoCentros[1000].size(),
                corpoCentros[10000].size(), corpoCentros[100000].size());

    auto comum = [](benchmark::internal::Benchmark* b, double minimo) {
        b->UseRealTime()->MinTime(minimo)->Unit(benchmark::kMicrosecond);
    };
    for (int r = 1; r <= rodadas; ++r) {
        const std::string sufixo = "#" + std::to_string(r);
        comum(benchmark::RegisterBenchmark(("lookup/ours" + sufixo).c_str(), consultaNossa), 0.2);
        comum(benchmark::RegisterBenchmark(("lookup/curl+rapidjson" + sufixo).c_str(), consultaCurl), 0.2);
        comum(benchmark::RegisterBenchmark(("lookup/curl-one-handle+rapidjson" + sufixo).c_str(), consultaCurlUmHandle),
              0.2);
        comum(benchmark::RegisterBenchmark(("lookup/floor" + sufixo).c_str(), consultaPiso), 0.2);
        for (int n : kLinhas) {
            const double minimo = n >= 100000 ? 0.6 : 0.2;
            const std::string linhas = "/" + std::to_string(n);
            comum(benchmark::RegisterBenchmark(("centres/ours" + linhas + sufixo).c_str(), centrosNossos, n), minimo);
            comum(benchmark::RegisterBenchmark(("centres/parse" + linhas + sufixo).c_str(), centrosParse, n), minimo);
            comum(benchmark::RegisterBenchmark(("centres/curl+vector" + linhas + sufixo).c_str(), centrosCurlVetor, n),
                  minimo);
        }
    }
    comum(benchmark::RegisterBenchmark("centres/part:exchange/10000", centrosTroca, 10000), 0.2);
    comum(benchmark::RegisterBenchmark("centres/part:LerCorpoJson/10000", centrosLerCorpo, 10000), 0.2);

    Linha memoria;
    // Peak memory: one forked process per round, before any benchmark has run, so each starts
    // from the heap of a process that has not read a list yet, as the collector at rest.
    {
        const double corpo = static_cast<double>(corpoCentros.at(100000).size());
        std::vector<double> acima, depois;
        for (int r = 0; r < rodadas; ++r) {
            double d = -1;
            if (const double a = picoAcimaDoRepouso(100000, d); a >= 0) {
                acima.push_back(a);
                depois.push_back(d);
            }
        }
        std::printf("peak memory of 100000 rows: %.1f MiB above rest at the peak, %.1f MiB once the call is over "
                    "(the rows)\n",
                    bench::median(acima) / (1024.0 * 1024.0), bench::median(depois) / (1024.0 * 1024.0));
        std::vector<double> r;
        for (double a : acima)
            r.push_back(a / corpo);
        char nosso[32], ref[32];
        std::snprintf(nosso, sizeof nosso, "%.1f MiB", bench::median(acima) / (1024.0 * 1024.0));
        std::snprintf(ref, sizeof ref, "%.1f MiB", corpo / (1024.0 * 1024.0));
        Linha l{"peak memory of 100000 rows above rest vs body size", nosso, ref, bench::median(r), 2.5};
        if (!r.empty()) {
            l.minimo = *std::min_element(r.begin(), r.end());
            l.maximo = *std::max_element(r.begin(), r.end());
        }
        memoria = l;
    }


    Coletor coletor;
    benchmark::RunSpecifiedBenchmarks(&coletor);
    benchmark::Shutdown();

    // Times: the median of the rounds. Ratios: the median of the rounds' own ratios, each taken
    // from two runs side by side, so a busy spell of the machine does not pair with a quiet one.
    const auto& t = coletor.tempos;
    static const std::map<int, double> nenhum;
    auto tempos = [&](const std::string& nome) -> const std::map<int, double>& {
        auto it = t.find(nome);
        return it == t.end() ? nenhum : it->second;
    };
    auto med = [&](const std::string& nome) {
        std::vector<double> v;
        for (const auto& [rodada, s] : tempos(nome))
            v.push_back(s);
        return bench::median(v);
    };
    std::vector<Linha> linhas;
    auto par = [&](const std::string& medida, const std::string& nosso, const std::string& ref, double meta) {
        const std::vector<double> r = razoesDosPares(tempos(nosso), tempos(ref));
        Linha l{medida, duracao(med(nosso)), duracao(med(ref)), bench::median(r), meta};
        if (!r.empty()) {
            l.minimo = *std::min_element(r.begin(), r.end());
            l.maximo = *std::max_element(r.begin(), r.end());
        }
        linhas.push_back(l);
    };
    par("product lookup: BuscaProduto vs curl+RapidJSON", "lookup/ours", "lookup/curl+rapidjson", 0.75);
    par("  same, curl keeping one easy handle", "lookup/ours", "lookup/curl-one-handle+rapidjson", 0);
    par("product lookup: BuscaProduto vs the floor client", "lookup/ours", "lookup/floor", 1.10);
    for (int n : kLinhas)
        par("BuscarCentroCustos " + std::to_string(n) + " rows vs parse alone",
            "centres/ours/" + std::to_string(n), "centres/parse/" + std::to_string(n), 1.5);
    for (int n : kLinhas)
        par("BuscarCentroCustos " + std::to_string(n) + " rows vs curl+RapidJSON+vector",
            "centres/ours/" + std::to_string(n), "centres/curl+vector/" + std::to_string(n), 0.8);
    // Linear: the cost of a row stays the same from 1 000 to 100 000 rows.
    {
        const double a = med("centres/ours/100000") / 100000, b = med("centres/ours/1000") / 1000;
        linhas.push_back({"(context) BuscarCentroCustos per row, 100000 vs 1000", duracao(a), duracao(b),
                          b > 0 ? a / b : 0, 0});
    }
    {
        const double a = med("centres/parse/100000") / 100000, b = med("centres/parse/1000") / 1000;
        linhas.push_back({"(context) parse alone per row, 100000 vs 1000", duracao(a), duracao(b),
                          b > 0 ? a / b : 0, 0});
    }
    linhas.push_back(memoria);

    std::FILE* saida = tabela.empty() ? nullptr : std::fopen(tabela.c_str(), "a");
    std::printf("\n%-58s %12s %12s %6s %6s %6s %6s %s\n", "measure", "ours", "reference", "ratio", "min", "max",
                "goal", "");
    for (const Linha& l : linhas) {
        const char* ok = l.meta <= 0 ? "-" : (l.razao > 0 && l.razao <= l.meta) ? "met" : "NOT met";
        char meta[16] = "-", minimo[16] = "-", maximo[16] = "-";
        if (l.meta > 0)
            std::snprintf(meta, sizeof meta, "<=%.2f", l.meta);
        if (l.minimo >= 0) {
            std::snprintf(minimo, sizeof minimo, "%.2f", l.minimo);
            std::snprintf(maximo, sizeof maximo, "%.2f", l.maximo);
        }
        std::printf("%-58s %12s %12s %6.2f %6s %6s %6s %s\n", l.medida.c_str(), l.nosso.c_str(),
                    l.referencia.c_str(), l.razao, minimo, maximo, meta, ok);
        if (saida)
            std::fprintf(saida, "%s\t%s\t%s\t%.2f\t%s\t%s\t%s\t%s\n", l.medida.c_str(), l.nosso.c_str(),
                         l.referencia.c_str(), l.razao, minimo, maximo, meta, ok);
    }
    if (saida)
        std::fclose(saida);

    dados.reset();
    servidor.reset();
    curl_global_cleanup();
    return 0;
}
