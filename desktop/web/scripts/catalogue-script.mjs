// Script rules of the catalogue's languages: which letters a text of a language may show.

// Latin words a Chinese or Japanese text may keep as they are: product, platform and protocol names,
// codes and level names. Anything else in Latin letters is a word left untranslated.
export const latinAllowed = [
  'Zelto',
  'Pro',
  'VPN',
  'DNS',
  'API',
  'IP',
  'SOCKS5',
  'QR',
  'OK',
  'iOS',
  'Android',
  'Windows',
  'macOS',
  'L1',
  'L2',
  'L3',
  'L4',
  'Tencent PC Manager',
];
const allowedPattern = new RegExp(`(?<![A-Za-z0-9])(?:${[...latinAllowed].sort((a, b) => b.length - a.length).join('|')})(?![A-Za-z0-9])`, 'g');
const placeholder = /\{\{\w+\}\}/g;
const url = /\bhttps?:\/\/\S+/g;

const cjk = /[\u2e80-\u2fff\u3000-\u303f\u3040-\u30ff\u3100-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uff60]/;
// Characters found only in Simplified writing, and their Traditional forms: one set must not appear
// in zh-TW / zh-HK texts, the other not in zh-CN texts.
const simplifiedOnly =
  '这们个为时对说会来过还没开关发进见门问间认让请设语话读谁调试该错键钱银铁长际难页题风飞马网络连线录号务单买卖两乐习书产从仅价众优传体关兴决减击创则删动区协历压参双变启员响图团国块报场处备头宝实宽导将层币师带帮广应张态总户护择担据损数断无旧显暂术机权条极构样档检汇测浏满灭点热爱状独现环电画畅监盖盘码础确离种积称稳简类级纪纳纸练组细织终绍经结给统继续维缓编缩罗职联脑节获营虑补装观规视览觉计订讨训议讯记讲许论访证评识诉译询详误谢负责败货质费资赢跃转软载辅辑输边达运远迟选递遗释钟链销锁闭阅队阶陆险随隐静项顺须预领频颜额饭驱验鸡齐龄';
const traditionalOnly =
  '這們個為時對說會來過還沒開關發進見門問間認讓請設語話讀誰調試該錯鍵錢銀鐵長際難頁題風飛馬網絡連線錄號務單買賣兩樂習書產從僅價眾優傳體關興決減擊創則刪動區協歷壓參雙變啟員響圖團國塊報場處備頭寶實寬導將層幣師帶幫廣應張態總戶護擇擔據損數斷無舊顯暫術機權條極構樣檔檢匯測瀏滿滅點熱愛狀獨現環電畫暢監蓋盤碼礎確離種積稱穩簡類級紀納紙練組細織終紹經結給統繼續維緩編縮羅職聯腦節獲營慮補裝觀規視覽覺計訂討訓議訊記講許論訪證評識訴譯詢詳誤謝負責敗貨質費資贏躍轉軟載輔輯輸邊達運遠遲選遞遺釋鐘鏈銷鎖閉閱隊階陸險隨隱靜項順須預領頻顏額飯驅驗雞齊齡';

// American spellings a British or Australian text must not show.
const usSpelling = /\b[A-Za-z]{3,}iz(?:e|ed|es|ing|ation|ations)\b|favorit|\bcolor|\bcenters?\b|behavior|\bcatalog\b|\blicense\b/i;

const found = (text, chars) => [...new Set([...text].filter((c) => chars.includes(c)))].join('');

// The problems of one text in one language, as readable lines (none when it is fine).
export function scriptProblems(lang, text) {
  const problems = [];
  if (lang.startsWith('en')) {
    if (cjk.test(text)) problems.push('Chinese or Japanese characters in an English text');
    if (lang !== 'en-US' && usSpelling.test(text)) problems.push(`American spelling: ${text.match(usSpelling)[0]}`);
    return problems;
  }
  const latin = text
    .replace(placeholder, '')
    .replace(url, '')
    .replace(allowedPattern, '')
    .match(/[A-Za-z]+/g);
  if (latin) problems.push(`untranslated Latin words: ${[...new Set(latin)].join(', ')}`);
  const wrong = lang === 'zh-CN' ? found(text, traditionalOnly) : lang.startsWith('zh') ? found(text, simplifiedOnly) : '';
  if (wrong) problems.push(`characters of the other Chinese script: ${wrong}`);
  return problems;
}
