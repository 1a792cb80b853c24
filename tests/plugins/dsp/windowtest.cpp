/*
 * Tests the window tables of Window64f and Window32f: each shape's values and gain correction at a
 * short length, exact zeros and edge lengths, and recomputation when size or shape changes. It
 * also tests process, which multiplies a block by the table in place. Expected values come from
 * shapeTable, which gives each shape's raw coefficients at N = 5 with the correction that scales
 * them; a stored element must equal coefficient times correction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "messagecatcher.h"
#include "window32f.h"
#include "window64f.h"

namespace {

// One row of expected data: the shape, its correction factor and the five raw coefficients.
struct ShapeCase {
    Window64f::Window shape;
    double correction;
    std::vector<double> coefficients; // before correction
};

// Every shape at N = 5 (t = 1/4, Gaussian peak on element 2), from the formulas.
const std::vector<ShapeCase>& shapeTable()
{
    static const std::vector<ShapeCase> table = {
        {Window64f::Rectangular, 1.0, {1, 1, 1, 1, 1}},
        {Window64f::Sine, 1.5721717925, {0, 0.707106781187, 1, 0.707106781187, 1.22464679915e-16}},
        {Window64f::Sinc, 1.1885022274, {0.841470984808, 0.958851077208, 1, 0.958851077208, 0.841470984808}},
        {Window64f::Triangular, 1.9952623150, {0, 0.5, 1, 0.5, 0}},
        {Window64f::Hann, 1.9952623150, {0, 0.5, 1, 0.5, 0}},
        {Window64f::Hamming, 1.8556668094, {0.08, 0.54, 1, 0.54, 0.08}},
        {Window64f::Blackman, 2.3823194694, {0, 0.34, 1, 0.34, 0}},
        {Window64f::BlackmanHarris, 2.7893306563, {6e-05, 0.21747, 1, 0.21747, 6e-05}},
        {Window64f::Nuttall, 2.8183829313, {0, 0.211536, 1, 0.211536, 0}},
        {Window64f::BlackmanNuttall, 2.7542287033, {0.0003628, 0.2269824, 1, 0.2269824, 0.0003628}},
        {Window64f::FlatTop, 0.8912509381, {0.004, -0.258, 4.64, -0.258, 0.004}},
        {Window64f::Gauss03, 5.0118723363, {0.00386592013947, 0.249352208777, 1, 0.249352208777, 0.00386592013947}},
        {Window64f::Gauss05, 2.9785164294, {0.135335283237, 0.606530659713, 1, 0.606530659713, 0.135335283237}},
        {Window64f::Gauss12, 1.9860949174, {0.706648277858, 0.916855355732, 1, 0.916855355732, 0.706648277858}},
    };
    return table;
}

template <typename W>
std::vector<double> tableOf(W& w)
{
    // Copies the table so that whole tables can be compared with == or iterated.
    return std::vector<double>(w.table(), w.table() + w.size());
}

} // namespace

TEST(Window, EveryShapeFollowsItsFormulaAndCorrection)
{
    for (const ShapeCase& c : shapeTable()) {
        Window64f w64;
        Window32f w32;
        w64.setWindow(c.shape, 5);
        // The float window is set through an int cast, so both classes must number their shapes
        // alike.
        w32.setWindow(Window32f::Window(int(c.shape)), 5);
        ASSERT_EQ(w64.size(), 5);
        for (int i = 0; i < 5; ++i) {
            const double expected = c.coefficients[i] * c.correction;
            // Tolerances turn relative once the expected value passes 1: 1e-10 for double and 2e-6
            // for float.
            EXPECT_NEAR(w64.table()[i], expected, 1e-10 * std::max(1.0, std::fabs(expected))) << "shape " << c.shape << " element " << i;
            EXPECT_NEAR(w32.table()[i], expected, 2e-6 * std::max(1.0, std::fabs(expected)))
                << "float shape " << c.shape << " element " << i;
        }
    }
}

TEST(Window, ExactValuesAndShortLengths)
{
    Window64f w;
    // Written as exact zeros, not as rounding residue.
    for (auto shape : {Window64f::Sine, Window64f::Hann, Window64f::Blackman}) {
        w.setWindow(shape, 9);
        EXPECT_EQ(w.table()[0], 0.0) << shape;
    }
    w.setWindow(Window64f::Rectangular, 7);
    for (double v : tableOf(w))
        EXPECT_EQ(v, 1.0);

    const double tri = 1.9952623150;
    // Triangles of length 6, 2 and 1: the even length has two peak elements, 2 is flat and 1 gives
    // a single zero.
    struct { int n; std::vector<double> expected; } triangles[] = {
        {6, {0, 1.0 / 3, 1, 1, 1.0 / 3, 0}},
        {2, {1, 1}},
        {1, {0}},
    };
    for (const auto& t : triangles) {
        w.setWindow(Window64f::Triangular, t.n);
        for (int i = 0; i < t.n; ++i)
            EXPECT_NEAR(w.table()[i], t.expected[i] * tri, 1e-9) << "N=" << t.n << " i=" << i;
    }

    // For Sinc at N = 3 the end element is sin(1) times the correction and the centre is the
    // correction itself.
    w.setWindow(Window64f::Sinc, 3);
    EXPECT_NEAR(w.table()[0], 0.8414709848 * 1.1885022274, 1e-9);
    EXPECT_NEAR(w.table()[1], 1.1885022274, 1e-9);

    // Even Gaussian: the peak is on element (N-2)/2 and the table is not symmetric.
    const double g05 = 2.9785164294;
    w.setWindow(Window64f::Gauss05, 4);
    const double gauss4[] = {std::exp(-2.0), 1, std::exp(-2.0), std::exp(-8.0)};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(w.table()[i], gauss4[i] * g05, 1e-9) << i;

    // Too short for a Gaussian width: flat, never NaN.
    for (int n : {1, 2}) {
        w.setWindow(Window64f::Gauss03, n);
        for (double v : tableOf(w))
            EXPECT_NEAR(v, 5.0118723363, 1e-9);
    }
    // Length 1 for all 14 shapes, 0 to 13, must give a finite element.
    for (int s = 0; s < 14; ++s) {
        w.setWindow(Window64f::Window(s), 1);
        EXPECT_TRUE(std::isfinite(w.table()[0])) << s;
    }

    // Window32f keeps its gain in single precision.
    EXPECT_EQ(Window32f::fromDb(-8.8f), float(std::pow(10.0, double(-8.8f) / 20)));
    EXPECT_NEAR(Window64f::fromDb(-6.0), 0.5011872336, 1e-10);
}

TEST(Window, ChangesRecomputeAndUnknownShapesKeepTheTable)
{
    Window64f w;
    w.setSize(5);
    // Before any shape is set, the window is Rectangular.
    EXPECT_EQ(w.window(), Window64f::Rectangular);
    w.setWindow(Window64f::Hann);
    EXPECT_NEAR(w.table()[1], 0.5 * 1.9952623150, 1e-10) << "new shape, same size: recomputed in place";

    const std::vector<double> hann = tableOf(w);
    // Shape 14 is not a known shape: window() reports it, but the Hann table is kept.
    w.setWindow(Window64f::Window(14));
    EXPECT_EQ(w.window(), 14);
    EXPECT_EQ(tableOf(w), hann);
    w.setWindow(Window64f::Hamming);
    // Resizing to 7 recomputes Hamming, whose centre element 3 is 1 times the correction.
    w.setSize(7);
    EXPECT_NEAR(w.table()[3], 1.8556668094, 1e-10) << "a new size keeps the shape";
    w.setWindow(Window64f::Hamming, 7);
    EXPECT_EQ(w.size(), 7);
}

TEST(Window, ProcessMultipliesAndRefusesBadInput)
{
    Window64f w;
    MessageCatcher log;
    std::vector<double> real(8, 3.0);
    // A default window has no table of length 8, so process refuses with the length message.
    EXPECT_FALSE(w.process(real.data(), 8));
    EXPECT_TRUE(warnsWith(log.last(), "bool Window64f::process(Real64f*, int)", "Incorrect input length!"))
        << log.last().toStdString();

    w.setWindow(Window64f::Hann, 5);
    std::vector<Complex64f> cplx(5, Complex64f{1, -2});
    const double coef1 = w.table()[1];
    // Both parts of each sample are multiplied by the coefficient, so 1 and -2 become coef1 and
    // -2·coef1, and element 0 of Hann is 0.
    ASSERT_TRUE(w.process(cplx.data(), 5));
    EXPECT_DOUBLE_EQ(cplx[1].re, coef1);
    EXPECT_DOUBLE_EQ(cplx[1].im, -2 * coef1);
    EXPECT_EQ(cplx[0].re, 0.0);

    log.clear();
    EXPECT_FALSE(w.process(static_cast<Complex64f*>(nullptr), 5));
    EXPECT_TRUE(warnsWith(log.last(), "bool Window64f::process(Complex64f*, int)", "Incorrect input parameters!"));
    // A zero length and a length other than the table's are refused without touching the data.
    EXPECT_FALSE(w.process(real.data(), 0));
    EXPECT_FALSE(w.process(real.data(), 8));
    EXPECT_EQ(real[0], 3.0);

    Window32f f;
    std::vector<Complex32f> c32(4);
    log.clear();
    EXPECT_FALSE(f.process(c32.data(), 4));
    EXPECT_TRUE(warnsWith(log.last(), "bool Window32f::process(Complex32f*, int)", "Incorrect input length!"));
    std::vector<float> r32(4);
    // A negative length gets the parameters message, not the length one.
    EXPECT_FALSE(f.process(r32.data(), -1));
    EXPECT_TRUE(warnsWith(log.last(), "bool Window32f::process(Real32f*, int)", "Incorrect input parameters!"));
}
