#include "store/transfer.h"

#include "store/write_off_csv.h"

#include "base/csv.h"
#include "base/utf8.h"
#include "db/postgresql/pg_db.h"
#include "store/quantity.h"
#include "db/sqlite/sqlite_db.h"
#include "store/stock_store.h"

#include "base/ascii.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace stock {

namespace {

struct Column {
    const char* name;
    bool required;
    // The longest value taken: bytes, or characters for an OP.
    std::size_t longest = kMaxImportedCodeBytes;
    bool inCharacters = false;
};

constexpr std::size_t kDescription = kMaxImportedDescriptionBytes;

// One data row, its fields found by column name.
class Row {
public:
    Row(const CsvRecord& record, const std::map<std::string, std::size_t>& columns)
        : record_(record), columns_(columns)
    {
    }

    std::size_t line() const { return record_.line; }

    // The field, or "" when the column is not in the file.
    const std::string& operator[](const std::string& column) const
    {
        static const std::string none;
        const auto it = columns_.find(column);
        return it == columns_.end() ? none : record_.fields[it->second];
    }

    const std::string& required(const std::string& column) const
    {
        const std::string& value = (*this)[column];
        if (value.empty())
            fail("a coluna \"" + column + "\" está vazia");
        return value;
    }

    [[noreturn]] void fail(const std::string& reason) const { throw CsvError(record_.line, reason); }

private:
    const CsvRecord& record_;
    const std::map<std::string, std::size_t>& columns_;
};

// A column name as compared: lower case, and the accents of "código", "descrição", "política"
// taken off, as people write them either way.
std::string columnKey(std::string s)
{
    static const std::pair<const char*, const char*> kAccents[] = {
        {"ó", "o"}, {"Ó", "o"}, {"ç", "c"}, {"Ç", "c"}, {"ã", "a"}, {"Ã", "a"}, {"í", "i"}, {"Í", "i"}};
    for (const auto& [from, to] : kAccents)
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from))
            s.replace(at, std::string_view(from).size(), to);
    for (auto& c : s)
        c = plat::asciiLower(c);
    return s;
}

std::string expectedHeader(const std::vector<Column>& columns)
{
    std::string out;
    for (const auto& c : columns)
        out += (out.empty() ? "" : ";") + std::string(c.name);
    return out;
}

// Column positions from the header row; every required column must be there, no unknown one.
std::map<std::string, std::size_t> readHeader(const CsvRecord& header, const std::vector<Column>& columns)
{
    std::map<std::string, std::size_t> found;
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
        const std::string name = columnKey(header.fields[i]);
        bool known = false;
        for (const auto& c : columns)
            known = known || name == c.name;
        if (!known || found.count(name))
            throw CsvError(header.line, (known ? "coluna repetida no cabeçalho: \"" : "coluna desconhecida no cabeçalho: \"")
                                            + shownText(header.fields[i]) + "\" (esperado: " + expectedHeader(columns) + ")");
        found[name] = i;
    }
    for (const auto& c : columns)
        if (c.required && !found.count(c.name))
            throw CsvError(header.line, "falta a coluna \"" + std::string(c.name)
                                            + "\" no cabeçalho (esperado: " + expectedHeader(columns) + ")");
    return found;
}

std::int32_t branchOf(const Row& row)
{
    const std::string& text = row.required("filial");
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        row.fail("filial inválida: \"" + text + "\" (deve ser um número inteiro)");
    return value;
}

// Remembers the keys seen in the file, so a key given twice is a fault instead of a silent
// "last one wins".
class SeenKeys {
public:
    void add(const Row& row, const std::string& key, const std::string& what)
    {
        const auto [it, added] = lines_.emplace(key, row.line());
        if (!added)
            row.fail(what + " repetido no arquivo (já na linha " + std::to_string(it->second) + ")");
    }

private:
    std::map<std::string, std::size_t> lines_;
};

template <class Db>
void importProduct(Db& db, const Row& row, SeenKeys& seen)
{
    const std::string& code = row.required("codigo");
    const std::string& description = row.required("descricao");
    const std::string& unit = row.required("unidade");
    const std::string& policy = row["politica"];
    if (!policy.empty() && policy != kPolicyProject)
        row.fail("política inválida: \"" + policy + "\" (vazia, ou J para estoque por OP)");
    seen.add(row, code, "código " + code);
    {
        auto q = db.prepare("SELECT policy FROM products WHERE code = ?1 "
                            "AND EXISTS (SELECT 1 FROM balances WHERE product = ?1)");
        q.bind(1, code);
        if (q.step() && q.text(0) != policy)
            row.fail("a política do produto " + code + " não pode mudar: ele já tem saldos");
    }
    auto q = db.prepare("INSERT INTO products (code, barcode, description, unit, policy) "
                        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (code) DO UPDATE SET "
                        "barcode = excluded.barcode, description = excluded.description, "
                        "unit = excluded.unit, policy = excluded.policy");
    q.bind(1, code).bind(2, row["barras"]).bind(3, description).bind(4, unit).bind(5, policy);
    q.run();
}

template <class Db>
void importCostCentre(Db& db, const Row& row, SeenKeys& seen)
{
    const std::int32_t branch = branchOf(row);
    const std::string& code = row.required("codigo");
    const std::string& description = row.required("descricao");
    seen.add(row, std::to_string(branch) + ";" + code, "centro de custo " + code + " da filial " + std::to_string(branch));
    auto q = db.prepare("INSERT INTO cost_centres (branch, code, description) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (branch, code) DO UPDATE SET description = excluded.description");
    q.bind(1, branch).bind(2, code).bind(3, description);
    q.run();
}

template <class Db>
void importBalance(Db& db, const Row& row, SeenKeys& seen)
{
    const std::int32_t branch = branchOf(row);
    const std::string& stockCc = row.required("cc_estoque");
    const std::string& product = row.required("produto");
    const std::string& op = row["op"];
    const std::string& quantityText = row.required("quantidade");
    const auto quantity = parseQuantity(quantityText);
    if (!quantity)
        row.fail("quantidade inválida: \"" + quantityText + "\" (ex.: 12,5 ou 12.5, até 3 decimais)");
    if (*quantity < 0)
        row.fail("quantidade negativa: \"" + quantityText + "\"");
    std::string policy;
    {
        auto q = db.prepare("SELECT policy FROM products WHERE code = ?1");
        q.bind(1, product);
        if (!q.step())
            row.fail("produto " + product + " não cadastrado (importe os produtos antes)");
        policy = q.text(0);
    }
    if (protocol::isProjectPolicy(policy) && op.empty())
        row.fail("OP obrigatória para item com política por projeto (produto " + product + ")");
    if (!protocol::isProjectPolicy(policy) && !op.empty())
        row.fail("o produto " + product + " não tem saldo por OP (só itens com política J)");
    seen.add(row, std::to_string(branch) + ";" + stockCc + ";" + product + ";" + op, "saldo de " + product);
    auto q = db.prepare("INSERT INTO balances (branch, stock_cc, product, op, quantity_milli) "
                        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (branch, stock_cc, product, op) "
                        "DO UPDATE SET quantity_milli = excluded.quantity_milli");
    q.bind(1, branch).bind(2, stockCc).bind(3, product).bind(4, op).bind(5, *quantity);
    q.run();
}

template <class Db>
struct TableImport {
    std::vector<Column> columns;
    void (*importRow)(Db&, const Row&, SeenKeys&);
};

template <class Db>
TableImport<Db> importOf(ImportTable table)
{
    switch (table) {
    case ImportTable::Products:
        return {{{"codigo", true},
                 {"barras", false},
                 {"descricao", true, kDescription},
                 {"unidade", true},
                 {"politica", false}},
                importProduct<Db>};
    case ImportTable::CostCentres:
        return {{{"filial", true}, {"codigo", true}, {"descricao", true, kDescription}}, importCostCentre<Db>};
    case ImportTable::Balances:
        break;
    }
    return {{{"filial", true},
             {"cc_estoque", true},
             {"produto", true},
             {"op", false, kMaxOpCharacters, true},
             {"quantidade", true}},
            importBalance<Db>};
}

} // namespace

ImportTable importTableNamed(std::string_view name)
{
    if (name == "produtos")
        return ImportTable::Products;
    if (name == "centros")
        return ImportTable::CostCentres;
    return ImportTable::Balances;
}

namespace {

// Each field within its column's length.
void checkLengths(const CsvRecord& record, const std::vector<const Column*>& byPlace)
{
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const Column& c = *byPlace[i];
        const std::size_t length = c.inCharacters ? plat::utf8CharacterCount(record.fields[i]) : record.fields[i].size();
        if (length > c.longest)
            throw CsvError(record.line, "a coluna \"" + std::string(c.name) + "\" tem " + std::to_string(length)
                                            + (c.inCharacters ? " caracteres" : " bytes") + " (até "
                                            + std::to_string(c.longest) + ")");
    }
}

template <class Db>
ImportCount importInto(Db& db, ImportTable table, std::string_view csvText)
{
    const auto records = readCsv(csvText);
    if (records.empty())
        throw CsvError(1, "arquivo vazio: falta o cabeçalho");
    const TableImport<Db> import = importOf<Db>(table);
    const auto columns = readHeader(records.front(), import.columns);
    std::vector<const Column*> byPlace(records.front().fields.size());
    for (const Column& c : import.columns)
        if (const auto it = columns.find(c.name); it != columns.end())
            byPlace[it->second] = &c;

    typename Db::Transaction tx(db);
    SeenKeys seen;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const CsvRecord& record = records[i];
        if (record.fields.size() != records.front().fields.size())
            throw CsvError(record.line, "a linha tem " + std::to_string(record.fields.size())
                                            + " campo(s), o cabeçalho tem "
                                            + std::to_string(records.front().fields.size()));
        checkLengths(record, byPlace);
        import.importRow(db, Row(record, columns), seen);
    }
    tx.commit();
    return {records.size() - 1, csvLines(csvText)};
}

template <class Db>
std::string exportFrom(Db& db, const std::string& since)
{
    std::string out = writeOffCsvHeader();
    auto q = db.prepare("SELECT id, created_at, branch, product, quantity_milli, destination, op, stock_cc, "
                        "COALESCE(write_off_id, ''), collector FROM write_offs WHERE created_at >= ?1 ORDER BY id");
    q.bind(1, since);
    while (q.step())
        out += writeOffCsvLine({q.integer(0), q.text(1), static_cast<std::int32_t>(q.integer(2)), q.text(3),
                                q.integer(4), q.text(5), q.text(6), q.text(7), q.text(8), q.text(9)});
    return out;
}

} // namespace

ImportCount importCsv(Connection& db, ImportTable table, std::string_view csvText)
{
    return importInto(db, table, csvText);
}

ImportCount importCsv(pg::Connection& db, ImportTable table, std::string_view csvText)
{
    return importInto(db, table, csvText);
}

std::string importedText(const ImportCount& count, const std::string& table)
{
    return std::to_string(count.rows) + " linha(s) importada(s) em " + table + " (" + std::to_string(count.lines)
           + " linha(s) lida(s), cabeçalho incluído)";
}

std::string exportWriteOffs(Connection& db, const std::string& since)
{
    return exportFrom(db, since);
}

std::string exportWriteOffs(pg::Connection& db, const std::string& since)
{
    return exportFrom(db, since);
}

} // namespace stock
