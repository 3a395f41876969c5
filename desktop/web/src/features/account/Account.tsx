import { ScreenTitle } from '../pages/ScreenTitle';

export default function Account() {
  return <ScreenTitle titleKey="account:account.title" />;
}
