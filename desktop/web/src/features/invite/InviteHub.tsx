import { ScreenTitle } from '../pages/ScreenTitle';

export default function InviteHub() {
  return <ScreenTitle titleKey="invite:invite.title" />;
}
