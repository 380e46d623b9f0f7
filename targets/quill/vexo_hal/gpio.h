// General-purpose pins of the chip's three families, with edge interrupts.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    GpioTypeHp = 0,   // high-power domain
    GpioTypeUlp = 1,  // ultra-low-power domain
    GpioTypeUulp = 2, // always-on domain
} GpioType;

typedef struct {
    GpioType type;
    uint8_t pin; // index within the family
} GpioPin;

typedef enum : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
} GpioMode;

typedef enum : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedHigh = 1,
} GpioSpeed;

// The pin's multiplexer function, 0 to 15 in the chip's numbering.
typedef uint8_t GpioAltFn;
constexpr GpioAltFn GpioAltFnUnused = 0;
constexpr GpioAltFn GPIO_ALT_FN_MAX = 15;

typedef enum : uint8_t {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
} GpioCondition;

// Interrupt context.
typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    const GpioPin* gpio; // null: a free slot
    GpioExtiCallback callback;
    void* context;
} GpioHpUlpInterrupt;

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioUulpInterrupt;

constexpr uint32_t GPIO_HP_ULP_INTERRUPT_SLOTS = 8;
constexpr uint32_t GPIO_UULP_PINS = 4;

// The interrupt table: eight slots for each of the HP and ULP families, taken in order of
// registration, and one slot per pin of the UULP family.
typedef struct {
    GpioHpUlpInterrupt hp[GPIO_HP_ULP_INTERRUPT_SLOTS];
    GpioHpUlpInterrupt ulp[GPIO_HP_ULP_INTERRUPT_SLOTS];
    GpioUulpInterrupt uulp[GPIO_UULP_PINS];
    GpioCondition hp_cond[GPIO_HP_ULP_INTERRUPT_SLOTS];
    GpioCondition ulp_cond[GPIO_HP_ULP_INTERRUPT_SLOTS];
    GpioCondition uulp_cond[GPIO_UULP_PINS];
} GpioInterrupt;

// Pins passed by pointer must stay valid for as long as an interrupt is registered on them
// (the named pins of vexo_hal/resources.h are constants).
void vexo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
void vexo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
// No pull, low speed.
void vexo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
// The pin's input level.
bool vexo_hal_gpio_read(const GpioPin* gpio);
// Takes the first free slot of the pin's family (a ninth HP or ULP registration, or a UULP pin
// above 3, stops the system) and enables the interrupt on the edge(s). The callback runs in
// interrupt context with `ctx`; the layer clears the interrupt flag.
void vexo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback cb, void* ctx);
// Routes a ULP pin's function onto an HP pin (serial ports, encoder).
void vexo_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn);

// Hardware start: the eight input pins of the resources table become inputs (pull-up for the
// HP and ULP families, none for UULP) and the GPIO interrupt lines are enabled.
void vexo_hal_gpio_init_resources(void);
