// The purchase page with the log-in form for guests.
import { InlineLogin } from '../../features/auth/InlineLogin';
import Purchase from '../../features/purchase/Purchase';

export default function PurchaseScreen() {
  return <Purchase InlineLogin={InlineLogin} />;
}
