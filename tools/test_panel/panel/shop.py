"""The shop: plans and payment methods per airport, coupons, orders and their payment.

Rules (money is integer cents throughout; a fixture set for an action answers in its place):
- "plan.list" {"items"}: the airport's plans as the control call "/plans" gave them (none unless set).
- "pay.methods" {"items"}: the airport's methods ("/pay-methods"); by default one with an integer id and
  one with a text id.
- "coupon.check" {"code", "pid"}: a coupon of the airport ("/coupons") valid for the plan answers
  {"code", "type", "value"}; any other code 4001.
- "plan.order" {"pid", "period", "coupon"?, "operation_id"?}: one order per (user, "operation_id"); a repeat
  answers the first order as it stands now, a repeat for another plan, period or coupon is 4001. A period
  the plan does not sell, an unknown plan or coupon is 4001. An order whose total is 0 is paid at once.
  The answer: {"oid", "paid", "need_recharge", "recharge_amount", "full_price", "balance", "methods"}, the
  three amounts in currency units.
- "plan.pay" {"oid", "mid"}: "mid" -1 charges the balance once, with a ledger entry, and answers
  {"url": ""}; a balance short of the total is 4001. A paid order answers {"url": ""} and is never charged
  again. Another method of the airport opens a payment session at "https://<pay host>:<port>/pay/<token>"
  (the host name is "pay_host" of the settings file; the server certificate holds it). Cancelled or
  expired orders, and unknown ones, are 4001.
- The payment page: GET shows the order, POST pays it (ledger entry "page"); 404 for an unknown token,
  409 for an order no longer pending. The token is the page's only credential.
- "order.list" {"items"}, newest first; "order.detail" {"oid"}: the order itself as data; "order.cancel"
  {"oid"}: a pending order becomes 2, anything else is 4001.
- A pending order past its lifetime (panel clock; "/orders/lifetime", 1800 s by default) is 2.
- A paid order sets the account's plan, expiry (from the later of now and the current expiry) and traffic
  (the plan's "transfer_enable" GiB, usage cleared; a traffic reset only clears usage), makes an expired
  or over-quota account active and bumps "entitlement_generation".
- Control: "/plans", "/pay-methods", "/coupons", "/orders/settle" {"trade_no", "outcome": "paid",
  "cancelled" or "expired"}, "/orders/place" {"user_id", "plan_id", "period", "airport_id"?} (an order of the
  user placed as "plan.order" places one, without an operation id; its record answers), "/orders/lifetime", GET "/orders?user_id=" (with each order's
  "operation_id") and GET "/ledger?user_id=" ({"entries", "balance"}).
- "system.caps" carries the airport's "caps" flags ("order_cancel", "coupon_check",
  "plan_order_idempotency" and the like), set with "/airports"."""
import copy
import secrets
from dataclasses import dataclass
from typing import Optional
from urllib.parse import urlsplit

from . import entitlement
from .actions import Answer, _fixture, _params_invalid, handles
from .checks import is_int
from .wire import Reply

PAY_HOST = "pay.panel.test"
PAY_PATH = "/pay/"
DEFAULT_ORDER_LIFETIME = 1800
GIB = 1 << 30
DEFAULT_PAY_METHODS = ({"id": 1, "name": "Alipay", "icon": None}, {"id": "card", "name": "Card", "icon": None})
PERIOD_DAYS = {"month_price": 30, "quarter_price": 90, "half_year_price": 180, "year_price": 365,
               "two_year_price": 730, "three_year_price": 1095, "onetime_price": 0, "reset_price": 0}
PENDING, CANCELLED, COMPLETED = 0, 2, 3


@dataclass
class Order:
    trade_no: str
    user_id: int
    airport: str
    plan: dict
    period: str
    total: int
    created_at: int
    coupon: Optional[str] = None
    operation_id: Optional[str] = None
    status: int = PENDING
    paid_at: Optional[int] = None
    expired: bool = False

    def record(self):
        return {"trade_no": self.trade_no, "total_amount": self.total, "status": self.status,
                "created_at": self.created_at, "plan": {"id": self.plan.get("id"), "name": self.plan.get("name")},
                "period": self.period, "type": 1, "plan_id": self.plan.get("id"), "paid_at": self.paid_at}


def plans(state, airport_id):
    return state.plans.get(airport_id, [])


def pay_methods(state, airport_id):
    return state.pay_methods.get(airport_id, list(DEFAULT_PAY_METHODS))


def _plan(state, airport_id, plan_id):
    return next((p for p in plans(state, airport_id) if p.get("id") == plan_id), None)


def _price(plan, period):
    """The plan's price in cents for the period, or None when it does not sell it."""
    if period == "fixed_shop":
        value = plan.get("fixed_price", plan.get("price")) if plan.get("purchase_mode") == "fixed_shop" else None
    elif period in PERIOD_DAYS:
        value = plan.get(period)
    else:
        value = None
    return value if is_int(value) and value >= 0 else None


def _discount(coupon, price):
    if "percent" in coupon:
        return price * coupon["percent"] // 100
    return min(price, coupon.get("amount", 0))


def _coupon(state, airport_id, code, plan_id):
    coupon = state.coupons.get(airport_id, {}).get(code)
    if coupon is None or ("plan_ids" in coupon and plan_id not in coupon["plan_ids"]):
        return None
    return coupon


def _refresh(state, order):
    """A pending order past its lifetime has expired."""
    if order.status == PENDING and state.now() > order.created_at + state.order_lifetime:
        order.status, order.expired = CANCELLED, True
    return order


def _users_order(ctx):
    trade_no = ctx.params.get("oid")
    if is_int(trade_no):
        trade_no = str(trade_no)
    order = ctx.state.orders.get(trade_no) if isinstance(trade_no, str) else None
    if order is None or order.user_id != ctx.user.id or order.airport != ctx.airport.id:
        return None
    return _refresh(ctx.state, order)


def _ledger(state, order, kind, amount):
    user = state.users[order.user_id]
    state.ledger.setdefault(user.id, []).append({"trade_no": order.trade_no, "kind": kind, "amount": amount,
                                                 "balance": user.balance, "at": state.now()})


def complete(state, order):
    """Marks the order paid and gives the account what it bought."""
    now = state.now()
    order.status, order.paid_at = COMPLETED, now
    user, plan = state.users[order.user_id], order.plan
    user.upload = user.download = 0
    if order.period != "reset_price":
        user.plan_id, user.plan_name = plan.get("id", 0), str(plan.get("name", ""))
        user.total = int(plan.get("transfer_enable") or 0) * GIB
        days = plan.get("duration_days") if order.period == "fixed_shop" else PERIOD_DAYS[order.period]
        if is_int(days) and days > 0:
            user.expires = max(now, user.expires) + days * 86400
    access = "active" if user.access_state in ("active", "expired", "over_quota") else user.access_state
    entitlement.set_entitlement(state, user, access, None if access == "active" else user.access_reason)


def _order_answer(state, order, methods):
    user = state.users[order.user_id]
    paid = order.status == COMPLETED
    short = 0 if paid else max(0, order.total - user.balance)
    return Answer(d={"oid": order.trade_no, "paid": paid, "need_recharge": short > 0,
                     "recharge_amount": short / 100, "full_price": order.total / 100, "balance": user.balance / 100,
                     "methods": copy.deepcopy(methods)})


@handles("plan.list")
def _plan_list(ctx):
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    return Answer(d={"items": copy.deepcopy(plans(ctx.state, ctx.airport.id))})


@handles("pay.methods")
def _pay_methods(ctx):
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    return Answer(d={"items": copy.deepcopy(pay_methods(ctx.state, ctx.airport.id))})


@handles("coupon.check")
def _coupon_check(ctx):
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    code, plan_id = ctx.text("code"), ctx.params.get("pid")
    coupon = _coupon(ctx.state, ctx.airport.id, code, plan_id) if code and is_int(plan_id) else None
    if coupon is None:
        return _params_invalid("invalid coupon")
    kind, value = (2, coupon["percent"]) if "percent" in coupon else (1, coupon.get("amount", 0))
    return Answer(d={"code": code, "type": kind, "value": value})


@handles("plan.order")
def _plan_order(ctx):
    state = ctx.state
    if ctx.action in state.fixtures:
        return _fixture(ctx)
    plan_id, period, coupon_code = ctx.params.get("pid"), ctx.params.get("period"), ctx.text("coupon")
    operation_id = ctx.text("operation_id")
    methods = pay_methods(state, ctx.airport.id)
    slot = (ctx.user.id, operation_id)
    if operation_id is not None and slot in state.order_operations:
        first = _refresh(state, state.orders[state.order_operations[slot]])
        if (first.plan.get("id"), first.period, first.coupon, first.airport) != (plan_id, period, coupon_code,
                                                                               ctx.airport.id):
            return _params_invalid("operation_id was used for another order")
        return _order_answer(state, first, methods)
    plan = _plan(state, ctx.airport.id, plan_id) if is_int(plan_id) else None
    if plan is None:
        return _params_invalid("unknown plan")
    price = _price(plan, period) if isinstance(period, str) else None
    if price is None:
        return _params_invalid("the plan is not sold for this period")
    if coupon_code is not None:
        coupon = _coupon(state, ctx.airport.id, coupon_code, plan_id)
        if coupon is None:
            return _params_invalid("invalid coupon")
        price -= _discount(coupon, price)
    order = _new_order(state, ctx.user.id, ctx.airport.id, plan, period, price, coupon_code, operation_id)
    if operation_id is not None:
        state.order_operations[slot] = order.trade_no
    return _order_answer(state, order, methods)


def _new_order(state, user_id, airport_id, plan, period, price, coupon_code=None, operation_id=None):
    state.order_sequence += 1
    order = Order("%d%06d" % (state.now(), state.order_sequence), user_id, airport_id, copy.deepcopy(plan), period,
                  price, state.now(), coupon_code, operation_id)
    state.orders[order.trade_no] = order
    if price == 0:
        complete(state, order)
    return order


def _method(state, airport_id, mid):
    # An integer id and its text form are different methods.
    return next((m for m in pay_methods(state, airport_id)
                 if type(m.get("id")) is type(mid) and m.get("id") == mid), None)


@handles("plan.pay")
def _plan_pay(ctx):
    state = ctx.state
    if ctx.action in state.fixtures:
        return _fixture(ctx)
    order, mid = _users_order(ctx), ctx.params.get("mid")
    if order is None:
        return _params_invalid("unknown order")
    if order.status == COMPLETED:
        return Answer(d={"url": ""})
    if order.status != PENDING:
        return _params_invalid("the order is not pending")
    if is_int(mid) and mid == -1:
        user = ctx.user
        if user.balance < order.total:
            return _params_invalid("the balance does not cover the order")
        user.balance -= order.total
        complete(state, order)
        _ledger(state, order, "balance", order.total)
        return Answer(d={"url": ""})
    if (not is_int(mid) and not isinstance(mid, str)) or _method(state, ctx.airport.id, mid) is None:
        return _params_invalid("unknown payment method")
    token = secrets.token_urlsafe(24)
    state.pay_sessions[token] = order.trade_no
    return Answer(d={"url": "https://%s:%d%s%s" % (PAY_HOST, urlsplit(ctx.request.origin).port, PAY_PATH, token)})


@handles("order.list")
def _order_list(ctx):
    state = ctx.state
    if ctx.action in state.fixtures:
        return _fixture(ctx)
    mine = [_refresh(state, o) for o in state.orders.values()
            if o.user_id == ctx.user.id and o.airport == ctx.airport.id]
    return Answer(d={"items": [o.record() for o in reversed(mine)]})


@handles("order.detail")
def _order_detail(ctx):
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    order = _users_order(ctx)
    return _params_invalid("unknown order") if order is None else Answer(d=order.record())


@handles("order.cancel")
def _order_cancel(ctx):
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    order = _users_order(ctx)
    if order is None or order.status != PENDING:
        return _params_invalid("the order is not pending")
    order.status = CANCELLED
    return Answer(d={"cancelled": True})


# -- the payment page

def _page(title, body, status=200):
    text = "<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title></head><body>%s</body></html>" % (
        title, body)
    return Reply(status, text.encode("utf-8"), "text/html; charset=utf-8")


def pay_page(state, request):
    token = request.path[len(PAY_PATH):]
    with state.lock:
        trade_no = state.pay_sessions.get(token)
        order = _refresh(state, state.orders[trade_no]) if trade_no in state.orders else None
        if order is None:
            return _page("Unknown payment", "<p>No such payment.</p>", 404)
        if request.method == "GET":
            return _page("Pay", "<p>Order %s: &yen;%d.%02d</p><form method=\"post\"><button>Pay</button></form>"
                         % (order.trade_no, order.total // 100, order.total % 100))
        if order.status == PENDING:
            complete(state, order)
            _ledger(state, order, "page", order.total)
        elif order.status != COMPLETED:
            return _page("Not payable", "<p>The order is no longer pending.</p>", 409)
        return _page("Paid", "<p>Paid.</p>")


# -- control calls

def settle(state, trade_no, outcome):
    order = state.orders.get(trade_no) if isinstance(trade_no, str) else None
    if order is None:
        raise ValueError("unknown order")
    _refresh(state, order)
    if outcome not in ("paid", "cancelled", "expired"):
        raise ValueError("outcome must be paid, cancelled or expired")
    if order.status != PENDING:
        raise ValueError("the order is not pending")
    if outcome == "paid":
        complete(state, order)
        _ledger(state, order, "settle", order.total)
    else:
        order.status, order.expired = CANCELLED, outcome == "expired"
    return order.record()


def place(state, user_id, airport_id, plan_id, period):
    """An order placed for the user as "plan.order" places one, without an operation id."""
    plan = _plan(state, airport_id, plan_id) if is_int(plan_id) else None
    if plan is None:
        raise ValueError("unknown plan")
    price = _price(plan, period) if isinstance(period, str) else None
    if price is None:
        raise ValueError("the plan is not sold for this period")
    return _new_order(state, user_id, airport_id, plan, period, price).record()


def orders_of(state, user_id):
    return [{**_refresh(state, o).record(), "operation_id": o.operation_id, "expired": o.expired}
            for o in state.orders.values() if o.user_id == user_id]


def seed(state, airport_id, demo):
    if "plans" in demo:
        state.plans[airport_id] = copy.deepcopy(demo["plans"])
    if "pay_methods" in demo:
        state.pay_methods[airport_id] = copy.deepcopy(demo["pay_methods"])
    for code, coupon in demo.get("coupons", {}).items():
        state.coupons.setdefault(airport_id, {})[code] = dict(coupon)
