/*
 * Fills an empty database with sample products, balances and cost centres held in constant tables.
 * Both public overloads pass their connection to one template, so SQLite and PostgreSQL get the
 * same rows through the same SQL. Products go in before the balances that name them, and the cost
 * centres, which depend on neither, go last. No transaction is opened and no existing row is
 * looked for, so both are left to the caller.
 */
#include "store/demo_data.h"

#include "store/quantity.h"
#include "db/postgresql/pg_db.h"
#include "db/sqlite/sqlite_db.h"

#include <string>

namespace stock {

namespace {

// Quantities are kept as text and parsed while seeding. A null balance and "0" differ: null writes
// no balance row, while "0" writes a row holding zero.
struct DemoProduct {
    const char* code;
    const char* description;
    const char* unit;
    // Either "" or "J". The "J" products have a null balance here and get their stock from
    // kBalances, under an op.
    const char* policy;
    // Branch 1, stock cost centre "10"; products managed by project use the OP table below.
    const char* balance;
};

constexpr DemoProduct kProducts[] = {
    {"1001", "Parafuso sextavado M8 x 30", "UN", "", "250"},
    {"1002", "Porca sextavada M8", "UN", "", "480"},
    {"1003", "Arruela lisa 8 mm", "UN", "", "1200"},
    {"1004", "Parafuso Allen M6 x 20", "UN", "", "0"},
    {"1005", "Rebite de alumínio 4 x 10", "CX", "", "12"},
    {"2001", "Óleo hidráulico 68", "L", "", "180.5"},
    {"2002", "Graxa de lítio EP2", "KG", "", "35.75"},
    {"2003", "Óleo lubrificante 20W50", "L", "", "60"},
    {"2004", "Desengraxante industrial", "L", "", "22.5"},
    {"3001", "Cabo elétrico flexível 2,5 mm²", "M", "", "350"},
    {"3002", "Fita isolante 19 mm x 20 m", "PC", "", "48"},
    {"3003", "Disjuntor bipolar 20 A", "UN", "", "15"},
    {"3004", "Lâmpada LED tubular 18 W", "UN", "", "40"},
    {"4001", "Luva de segurança em látex", "PC", "", "96"},
    {"4002", "Óculos de proteção incolor", "UN", "", "30"},
    {"4003", "Protetor auricular tipo plug", "CX", "", "8"},
    {"4004", "Máscara PFF2", "CX", "", "5"},
    {"5001", "Chapa de aço carbono 3 mm", "KG", "", "820.4"},
    {"5002", "Tubo de aço galvanizado 1\"", "M", "", "120"},
    {"5003", "Barra chata 1/2\" x 1/8\"", "M", "", "60"},
    {"5004", "Cantoneira 1 1/2\" x 3/16\"", "M", "", "45"},
    {"6001", "Rolamento 6205 2RS", "UN", "", "24"},
    {"6002", "Correia em V A-42", "UN", "", "10"},
    {"6003", "Retentor 35 x 52 x 7", "UN", "", "18"},
    {"6004", "Mancal UCP 205", "UN", "", "6"},
    {"7001", "Tinta epóxi cinza N6,5", "L", "", "40"},
    {"7002", "Solvente para tinta epóxi", "L", "", "18"},
    {"7003", "Lixa d'água grão 220", "PC", "", "150"},
    {"8001", "Eletrodo revestido E6013 2,5 mm", "KG", "", "45"},
    {"8002", "Disco de corte 7\" x 1/8\"", "UN", "", "70"},
    {"8003", "Arame MIG ER70S-6 1,0 mm", "KG", "", "60"},
    {"9001", "Válvula esfera inox 2\"", "UN", "J", nullptr},
    {"9002", "Motor elétrico trifásico 5 CV", "UN", "J", nullptr},
    {"9003", "Chapa inox 304 2 mm", "KG", "J", nullptr},
    {"9004", "Painel elétrico montado", "UN", "J", nullptr},
};

// One balance row in full. An empty op marks stock that belongs to no production order.
struct DemoBalance {
    int branch;
    const char* stockCc;
    const char* product;
    const char* op;
    const char* quantity;
};

// Each product named here must also be in kProducts. A row for branch 1, "10" and an empty op
// would collide with the one seed() writes from the product's own balance.
constexpr DemoBalance kBalances[] = {
    // Stock kept per production order (branch 1, stock cost centre "10").
    {1, "10", "9001", "778", "4"},
    {1, "10", "9001", "1020", "10"},
    {1, "10", "9002", "1020", "2"},
    {1, "10", "9003", "778", "150.5"},
    {1, "10", "9003", "1031", "80"},
    {1, "10", "9004", "1031", "1"},
    // A second stock cost centre of branch 1: the maintenance store.
    {1, "11", "6001", "", "8"},
    {1, "11", "6002", "", "4"},
    {1, "11", "2002", "", "5"},
    // Branch 2.
    {2, "10", "1001", "", "100"},
    {2, "10", "1002", "", "150"},
    {2, "10", "2001", "", "40"},
    {2, "10", "4001", "", "24"},
    {2, "10", "8001", "", "12.5"},
    {2, "10", "9001", "2005", "3"},
};

// A code is unique only within its branch: "20" exists in both branch 1 and branch 2.
struct DemoCostCentre {
    int branch;
    const char* code;
    const char* description;
};

constexpr DemoCostCentre kCostCentres[] = {
    {1, "20", "Manutenção mecânica"},
    {1, "21", "Manutenção elétrica"},
    {1, "22", "Produção - Linha 1"},
    {1, "23", "Produção - Linha 2"},
    {1, "24", "Caldeiraria"},
    {1, "25", "Solda"},
    {1, "26", "Pintura"},
    {1, "27", "Ferramentaria"},
    {1, "28", "Segurança do trabalho"},
    {1, "29", "Utilidades"},
    {1, "30", "Expedição"},
    {1, "31", "Controle de qualidade"},
    {2, "20", "Manutenção"},
    {2, "22", "Produção"},
    {2, "30", "Expedição"},
};

// EAN-13 with the check digit, built from the product code so every demo item scans.
std::string demoBarcode(const std::string& code)
{
    // Seven fixed digits plus the code padded to five make the twelve digits before the check
    // digit, so a code may have at most five digits, all numeric.
    std::string digits = "7896543" + std::string(5 - code.size(), '0') + code;
    // Weights alternate 1 and 3 from the left. Code "1001" gives 789654301001, whose weighted sum
    // is 82, so the check digit is 8.
    int sum = 0;
    for (size_t i = 0; i < digits.size(); ++i)
        sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
    // The outer remainder turns 10 into 0 when the sum is already a multiple of ten.
    digits += static_cast<char>('0' + (10 - sum % 10) % 10);
    return digits;
}

Milli demoQuantity(const char* text)
{
    // The result is dereferenced without a check, so a quantity in the tables must be text that
    // parseQuantity() accepts, with a dot for decimals as in "180.5".
    return *parseQuantity(text);
}

// Works for both connection types because they share prepare(), bind(), run() and the numbered
// placeholders.
template <class Db>
void seed(Db& db)
{
    for (const auto& p : kProducts) {
        {
            auto q = db.prepare("INSERT INTO products (code, barcode, description, unit, policy) "
                                "VALUES (?1, ?2, ?3, ?4, ?5)");
            q.bind(1, p.code).bind(2, demoBarcode(p.code)).bind(3, p.description);
            q.bind(4, p.unit).bind(5, p.policy);
            q.run();
        }
        // Tests the pointer, not the amount: 1004 with "0" gets a row, 9001 with nullptr gets
        // none.
        if (p.balance) {
            auto q = db.prepare("INSERT INTO balances (branch, stock_cc, product, op, quantity_milli) "
                                "VALUES (1, '10', ?1, '', ?2)");
            q.bind(1, p.code).bind(2, demoQuantity(p.balance));
            q.run();
        }
    }
    for (const auto& b : kBalances) {
        auto q = db.prepare("INSERT INTO balances (branch, stock_cc, product, op, quantity_milli) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)");
        q.bind(1, b.branch).bind(2, b.stockCc).bind(3, b.product).bind(4, b.op);
        q.bind(5, demoQuantity(b.quantity));
        q.run();
    }
    for (const auto& c : kCostCentres) {
        auto q = db.prepare("INSERT INTO cost_centres (branch, code, description) VALUES (?1, ?2, ?3)");
        q.bind(1, c.branch).bind(2, c.code).bind(3, c.description);
        q.run();
    }
}

} // namespace

void seedDemoData(Connection& db)
{
    seed(db);
}

void seedDemoData(pg::Connection& db)
{
    seed(db);
}

} // namespace stock
